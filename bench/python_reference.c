/* The C side of bench/bench_python.py: the same conversion the Python package makes, called from
 * C in a loop, each call timed on its own. Loaded by the benchmark script through ctypes. */
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "lumvex.h"

static uint64_t now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Converts the "420f" picture iterations times into destination; nanoseconds[i] is call i's time. */
__attribute__((visibility("default"))) void lumvexBenchConvert(uint8_t* const* planes, const int32_t* strides,
                                                               int32_t width, int32_t height, int32_t orientation,
                                                               bool mirror, uint8_t* destination,
                                                               int32_t iterations, uint64_t* nanoseconds) {
    for (int32_t i = 0; i < iterations; ++i) {
        int32_t outputWidth = 0, outputHeight = 0;
        uint64_t start = now();
        LXPixelBufferOutputConvert(planes, 0, LXImageFormatYCbCr420, width, height, strides, 0, orientation, mirror,
                                   NULL, destination, &outputWidth, &outputHeight);
        nanoseconds[i] = now() - start;
    }
}

/* A C host of the library for bench/bench_camera_peers.py, through its public C interface only:
 * it finds each named camera (its unique ID, which is the producer's node.name), asks for the
 * given preview size and streams it with LXMediaDeviceStartRunning into a handler that reads one
 * byte of the frame's first plane and counts the frame. On SIGTERM or SIGINT it writes the frames
 * the library dropped (LXStreamStatistics, every camera together) to the counters, then stops
 * and releases the cameras.
 *
 * Usage: bench_camera_peer_lumvex --counters FILE --cameras ID[,ID...] [--width W --height H] */
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include "lumvex.h"
#include "peer_counters.h"

enum { kMaxCameras = 64 };

static PeerCounters* counters;
static volatile uint8_t touched;

/* context: the camera's index, as a pointer-sized integer. */
static void on_frame(void* context, void* image) {
    const uint8_t* luma = LXCameraImagePlaneData(image, 0);
    if (luma != NULL) touched = luma[0];
    peer_counters_frame(counters, (int)(intptr_t)context);
}

/* The camera with this unique ID, owned by the caller, or NULL. */
static void* find_camera(const char* id) {
    void* cameras[kMaxCameras];
    int32_t count = 0;
    void* found = NULL;
    if (LXGetCameraDevices(cameras, kMaxCameras, &count) != LXStatusOk) return NULL;
    for (int32_t i = 0; i < count; ++i) {
        char unique[LXMediaDeviceStringSize];
        LXMediaDeviceGetUniqueID(cameras[i], unique);
        if (found == NULL && strcmp(unique, id) == 0) {
            found = cameras[i];
        } else {
            LXReleaseMediaDevice(cameras[i]);
        }
    }
    return found;
}

int main(int argc, char** argv) {
    const char* counterPath = NULL;
    char* ids = NULL;
    int width = 0, height = 0;
    for (int i = 1; i < argc; ++i) {
        const char* next = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(argv[i], "--counters") == 0 && next) counterPath = argv[++i];
        else if (strcmp(argv[i], "--cameras") == 0 && next) ids = argv[++i];
        else if (strcmp(argv[i], "--width") == 0 && next) width = atoi(argv[++i]);
        else if (strcmp(argv[i], "--height") == 0 && next) height = atoi(argv[++i]);
        else {
            fprintf(stderr, "bench_camera_peer_lumvex: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (counterPath == NULL || ids == NULL) {
        fprintf(stderr, "bench_camera_peer_lumvex: --counters FILE and --cameras ID[,ID...] are needed\n");
        return 2;
    }
    counters = peer_counters_open(counterPath);

    /* The library's threads leave the stop signals to sigwait below. */
    sigset_t stopSignals;
    peer_block_stop_signals(&stopSignals);

    void* cameras[kMaxCameras];
    int count = 0;
    for (char* id = strtok(ids, ","); id != NULL && count < kMaxCameras; id = strtok(NULL, ",")) {
        void* camera = NULL;
        /* The producer's node is up before this process starts; the retries cover a slow registry. */
        for (int attempt = 0; attempt < 50 && camera == NULL; ++attempt) {
            camera = find_camera(id);
            if (camera == NULL) nanosleep(&(struct timespec){0, 100000000}, NULL);
        }
        if (camera == NULL) {
            fprintf(stderr, "bench_camera_peer_lumvex: no camera %s\n", id);
            return 1;
        }
        if (width > 0 && height > 0) LXCameraDeviceSetPreviewResolution(camera, width, height);
        cameras[count++] = camera;
    }
    for (int i = 0; i < count; ++i) {
        LXMediaDeviceStartRunning(cameras[i], on_frame, (void*)(intptr_t)i);
        if (!LXMediaDeviceIsRunning(cameras[i])) {
            fprintf(stderr, "bench_camera_peer_lumvex: camera %d did not start\n", i);
            return 1;
        }
    }
    fprintf(stderr, "bench_camera_peer_lumvex: %d camera(s) streaming\n", count);

    int caught = 0;
    sigwait(&stopSignals, &caught);

    uint64_t dropped = 0;
    for (int i = 0; i < count; ++i) {
        LXStreamStatistics statistics;
        if (LXMediaDeviceGetStreamStatistics(cameras[i], &statistics)) dropped += statistics.dropped;
    }
    atomic_store(&counters->dropped, dropped);
    atomic_store(&counters->droppedWritten, 1);
    for (int i = 0; i < count; ++i) {
        LXMediaDeviceStopRunning(cameras[i]);
        LXReleaseMediaDevice(cameras[i]);
    }
    return 0;
}

/* The counters a consumer of bench/bench_camera_peers.py keeps for the driver: a small file the
 * consumer maps shared and the driver reads from outside, so that reading them costs the consumer
 * nothing (no signal, no pipe, no wake-up). Little-endian 64-bit words:
 *   [0] frames the consumer received (every camera of the process together)
 *   [1] frames the consumer's own statistics say were dropped (the library's LXStreamStatistics),
 *       written once, when the consumer stops; stays 0 where the consumer has no such count
 *   [2] 1 once [1] is written
 *   [3 + i] frames of camera i (in the order given on the command line), i < 64 */
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

typedef struct PeerCounters {
    _Atomic uint64_t frames;
    _Atomic uint64_t dropped;
    _Atomic uint64_t droppedWritten;
    _Atomic uint64_t cameraFrames[64];
} PeerCounters;

/* Maps the file at path (made, or cut to size, here). Exits with a message on failure. */
static inline PeerCounters* peer_counters_open(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) {
        perror(path);
        exit(1);
    }
    void* map = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        perror("mmap");
        exit(1);
    }
    return (PeerCounters*)map;
}

/* Counts a frame of camera i. */
static inline void peer_counters_frame(PeerCounters* counters, int camera) {
    atomic_fetch_add_explicit(&counters->frames, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&counters->cameraFrames[camera & 63], 1, memory_order_relaxed);
}

/* Blocks SIGTERM and SIGINT in the calling thread and every thread it starts from then on, and
 * fills set with them, for the consumer's main thread to sigwait on: the consumer stops there. */
static inline void peer_block_stop_signals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGINT);
    pthread_sigmask(SIG_BLOCK, set, NULL);
}

/* A bare PipeWire camera consumer for bench/bench_camera_peers.py: one process, one pw_thread_loop,
 * and one default pw_stream per camera (process callback on the loop thread, buffers mapped). The
 * callback dequeues each buffer, reads one byte of its first plane, counts it and queues it back.
 * The streams are not linked here: the driver links each node (node.name PREFIX.N) to its producer
 * with pw-link, as it does GStreamer's.
 *
 * Usage: bench_camera_peer_bare --counters FILE --width W --height H --rate R [--streams N]
 *            [--name PREFIX] [--real-time]
 * --real-time runs the callback on PipeWire's real-time thread instead (PW_STREAM_FLAG_RT_PROCESS).
 * Runs until SIGTERM or SIGINT. */
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <string.h>

#include "peer_counters.h"

enum { kMaxStreams = 64 };

typedef struct Stream {
    struct pw_stream* stream;
    struct spa_hook listener;
    int index;
} Stream;

static PeerCounters* counters;
static volatile uint8_t touched;

static void on_process(void* data) {
    Stream* self = data;
    struct pw_buffer* b;
    while ((b = pw_stream_dequeue_buffer(self->stream)) != NULL) {
        struct spa_data* d = &b->buffer->datas[0];
        if (d->data != NULL && d->maxsize > 0) touched = ((const uint8_t*)d->data)[d->chunk->offset % d->maxsize];
        pw_stream_queue_buffer(self->stream, b);
        peer_counters_frame(counters, self->index);
    }
}

static const struct pw_stream_events stream_events = {
    .version = PW_VERSION_STREAM_EVENTS,
    .process = on_process,
};

int main(int argc, char** argv) {
    const char* counterPath = NULL;
    const char* prefix = "bench.peer.bare";
    int width = 1920, height = 1080, rate = 30, streams = 1, realTime = 0;
    for (int i = 1; i < argc; ++i) {
        const char* next = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(argv[i], "--counters") == 0 && next) counterPath = argv[++i];
        else if (strcmp(argv[i], "--width") == 0 && next) width = atoi(argv[++i]);
        else if (strcmp(argv[i], "--height") == 0 && next) height = atoi(argv[++i]);
        else if (strcmp(argv[i], "--rate") == 0 && next) rate = atoi(argv[++i]);
        else if (strcmp(argv[i], "--streams") == 0 && next) streams = atoi(argv[++i]);
        else if (strcmp(argv[i], "--name") == 0 && next) prefix = argv[++i];
        else if (strcmp(argv[i], "--real-time") == 0) realTime = 1;
        else {
            fprintf(stderr, "bench_camera_peer_bare: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (counterPath == NULL || streams < 1 || streams > kMaxStreams) {
        fprintf(stderr, "bench_camera_peer_bare: --counters FILE and 1 to %d streams are needed\n", kMaxStreams);
        return 2;
    }
    counters = peer_counters_open(counterPath);

    /* Every thread started from here on leaves the stop signals to sigwait below. */
    sigset_t stopSignals;
    peer_block_stop_signals(&stopSignals);

    pw_init(&argc, &argv);
    struct pw_thread_loop* loop = pw_thread_loop_new("bare-consumer", NULL);
    struct pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), NULL, 0);
    pw_thread_loop_start(loop);
    pw_thread_loop_lock(loop);
    struct pw_core* core = pw_context_connect(context, NULL, 0);
    if (core == NULL) {
        pw_thread_loop_unlock(loop);
        fprintf(stderr, "bench_camera_peer_bare: no PipeWire daemon\n");
        return 1;
    }
    static Stream list[kMaxStreams];
    for (int i = 0; i < streams; ++i) {
        char name[256];
        snprintf(name, sizeof name, "%s.%d", prefix, i);
        list[i].index = i;
        list[i].stream = pw_stream_new(core, name,
                                       pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                         PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_NODE_NAME, name, NULL));
        pw_stream_add_listener(list[i].stream, &list[i].listener, &stream_events, &list[i]);
        uint8_t buffer[512];
        struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        struct spa_video_info_raw format = {
            .format = SPA_VIDEO_FORMAT_NV12,
            .size = SPA_RECTANGLE((uint32_t)width, (uint32_t)height),
            .framerate = SPA_FRACTION((uint32_t)rate, 1),
        };
        const struct spa_pod* params[1] = {spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &format)};
        enum pw_stream_flags flags = PW_STREAM_FLAG_MAP_BUFFERS | (realTime ? PW_STREAM_FLAG_RT_PROCESS : 0);
        if (pw_stream_connect(list[i].stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) != 0) {
            pw_thread_loop_unlock(loop);
            fprintf(stderr, "bench_camera_peer_bare: cannot connect stream %s\n", name);
            return 1;
        }
    }
    pw_thread_loop_unlock(loop);
    fprintf(stderr, "bench_camera_peer_bare: %d stream(s) connected\n", streams);

    int caught = 0;
    sigwait(&stopSignals, &caught);

    pw_thread_loop_lock(loop);
    for (int i = 0; i < streams; ++i) pw_stream_destroy(list[i].stream);
    pw_thread_loop_unlock(loop);
    pw_thread_loop_stop(loop);
    pw_core_disconnect(core);
    pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
    pw_deinit();
    return 0;
}

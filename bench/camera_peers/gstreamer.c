/* GStreamer's PipeWire source for bench/bench_camera_peers.py, as an application reads a camera
 * with it: "pipewiresrc client-name=NAME target-object=PRODUCER ! video/x-raw,format=NV12,width=W,height=H ! appsink
 * sync=false max-buffers=1 drop=true". Each sample is taken with gst_app_sink_pull_sample, its
 * buffer mapped for reading, one byte read and the frame counted: by default in appsink's
 * new-sample callback (on the pipeline's streaming thread, the cheapest way), with --pull in a loop
 * on the main thread (one more hop, as a program that pulls frames when it wants them does). The
 * source is not linked here: the driver links node NAME to the producer with pw-link.
 *
 * Usage: bench_camera_peer_gstreamer --counters FILE --name NAME --target PRODUCER --width W --height H
 *            [--pull]
 * PRODUCER (the producer's node.name) is pipewiresrc's target-object: a session manager that links
 * the source itself then links it to that producer, not to the graph's default camera.
 * Runs until killed (SIGTERM). */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <signal.h>
#include <string.h>

#include "peer_counters.h"

static PeerCounters* counters;
static volatile uint8_t touched;

static void take(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != NULL && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        if (map.size > 0) touched = map.data[0];
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    peer_counters_frame(counters, 0);
}

static GstFlowReturn on_new_sample(GstAppSink* sink, gpointer data) {
    (void)data;
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample != NULL) take(sample);
    return GST_FLOW_OK;
}

int main(int argc, char** argv) {
    const char* counterPath = NULL;
    const char* name = "bench.peer.gstreamer";
    const char* target = NULL;
    int width = 1920, height = 1080, pull = 0;
    for (int i = 1; i < argc; ++i) {
        const char* next = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(argv[i], "--counters") == 0 && next) counterPath = argv[++i];
        else if (strcmp(argv[i], "--name") == 0 && next) name = argv[++i];
        else if (strcmp(argv[i], "--target") == 0 && next) target = argv[++i];
        else if (strcmp(argv[i], "--width") == 0 && next) width = atoi(argv[++i]);
        else if (strcmp(argv[i], "--height") == 0 && next) height = atoi(argv[++i]);
        else if (strcmp(argv[i], "--pull") == 0) pull = 1;
        else {
            fprintf(stderr, "bench_camera_peer_gstreamer: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (counterPath == NULL || target == NULL) {
        fprintf(stderr, "bench_camera_peer_gstreamer: --counters FILE and --target PRODUCER are needed\n");
        return 2;
    }
    counters = peer_counters_open(counterPath);
    gst_init(&argc, &argv);

    char description[512];
    snprintf(description, sizeof description,
             "pipewiresrc client-name=%s target-object=%s ! video/x-raw,format=NV12,width=%d,height=%d ! "
             "appsink name=sink sync=false max-buffers=1 drop=true",
             name, target, width, height);
    GError* error = NULL;
    GstElement* pipeline = gst_parse_launch(description, &error);
    if (pipeline == NULL) {
        fprintf(stderr, "bench_camera_peer_gstreamer: %s\n", error ? error->message : "no pipeline");
        return 1;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    if (!pull) {
        GstAppSinkCallbacks callbacks;
        memset(&callbacks, 0, sizeof callbacks);
        callbacks.new_sample = on_new_sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, NULL, NULL);
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fprintf(stderr, "bench_camera_peer_gstreamer: the pipeline does not play\n");
        return 1;
    }
    fprintf(stderr, "bench_camera_peer_gstreamer: playing (%s)\n", pull ? "pull loop" : "new-sample callback");
    if (pull) {
        GstSample* sample;
        while ((sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) != NULL) take(sample);
        fprintf(stderr, "bench_camera_peer_gstreamer: end of stream\n");
    } else {
        /* Until killed: the streaming thread does the work; a stopped pipeline just counts nothing. */
        for (;;) pause();
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return 0;
}

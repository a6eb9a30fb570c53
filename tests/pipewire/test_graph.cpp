// lumvex-test-graph: a private PipeWire graph with two test cameras and a test microphone, for the demo (and for anyone
// who wants to try the library's real-camera path with no camera). It prints
//     ready XDG_RUNTIME_DIR=<directory>
// once the graph and its cameras are up; clients that set that XDG_RUNTIME_DIR use this graph. It
// runs until SIGTERM or SIGINT (or its standard input closes), then stops everything it started.
//
// Cameras: demo.camera.usb ("Demo USB Camera": YUY2 640x480 at 30 and 15 fps, MJPEG 1280x720 at 30
// fps, like a cheap webcam) and demo.camera.front ("Demo Front Camera": NV12 1280x720 at 30 fps,
// front-facing). Microphone: demo.mic.usb ("Demo USB Microphone": 48 kHz mono, a 440 Hz tone, on the
// USB bus).
//
// With --wireplumber, WirePlumber runs beside the daemon, as PipeWire's V4L2 emulation (pw-v4l2)
// needs; the ready line is then preceded by one line per camera, "camera <node.name> serial
// <object.serial>", the value of PIPEWIRE_V4L2_TARGET that puts that camera behind /dev/videoN.
//
// With --no-devices the graph has none of these cameras and no microphone (for benchmarks that bring
// their own producers, so that no other producer of the graph uses the machine meanwhile).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "pipewire_graph.h"

namespace {
volatile sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }
}  // namespace

int main(int argc, char** argv) {
    bool wirePlumber = false, devices = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--wireplumber") {
            wirePlumber = true;
        } else if (arg == "--no-devices") {
            devices = false;
        } else {
            std::fprintf(stderr, "usage: lumvex-test-graph [--wireplumber] [--no-devices]\n");
            return 2;
        }
    }
    // Caught, not blocked: children start with the default dispositions.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    lumvex::testing::PipeWireGraph graph;
    if (!graph.start(wirePlumber)) {
        std::fprintf(stderr, "lumvex-test-graph: %s\n", graph.error().c_str());
        return 1;
    }
    using Producer = lumvex::testing::PipeWireGraph::Producer;
    Producer usb, front, microphone;
    if (devices) {
        usb = graph.startCamera({"--name", "demo.camera.usb", "--description", "Demo USB Camera", "--location",
                                 "external", "--mode", "yuy2:640x480@30,15", "--mode", "mjpeg:1280x720@30"});
        front = graph.startCamera({"--name", "demo.camera.front", "--description", "Demo Front Camera", "--location",
                                   "front", "--mode", "nv12:1280x720@30"});
        microphone = graph.startMicrophone({"--name", "demo.mic.usb", "--description", "Demo USB Microphone", "--bus",
                                            "usb", "--rate", "48000", "--channels", "1", "--frequency", "440"});
        if (!usb || !front || !microphone) {
            std::fprintf(stderr, "lumvex-test-graph: %s\n", graph.error().c_str());
            return 1;
        }
        if (wirePlumber) {
            std::printf("camera demo.camera.usb serial %llu\n", static_cast<unsigned long long>(usb.serial));
            std::printf("camera demo.camera.front serial %llu\n", static_cast<unsigned long long>(front.serial));
        }
    }
    std::printf("ready XDG_RUNTIME_DIR=%s\n", graph.runtimeDir().c_str());
    std::fflush(stdout);

    // Until a signal, or until standard input closes (the one who started it has gone).
    while (!stopping) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 200) > 0) {
            char c;
            if ((in.revents & (POLLHUP | POLLERR)) || read(STDIN_FILENO, &c, 1) <= 0) break;
        }
    }
    for (Producer* producer : {&usb, &front, &microphone}) {
        if (*producer) graph.stop(*producer);
    }
    graph.stop();
    return 0;
}

// lumvex view at 1280x720: how fast the picture reaches a viewer, what the command's CPU costs per
// frame against libjpeg-turbo's own encode of the same frames, and what a stalled viewer costs a
// live one. The camera is the project's test camera (NV12 1280x720 at 30 fps) on a private PipeWire
// graph (lumvex-test-graph, started and stopped here), so the picture is made in another process
// and the view process's CPU is the command's own: the stream, the library's conversion, the JPEG
// encode, HTTP, and the microphone's spectrum.
//
// Phases, each of kSeconds:
//   1. one live viewer (an HTTP client asking for each next frame, as the page does);
//   2. the page itself in Debian's headless Chromium (bench/view_browser.mjs), when node, the
//      view test's playwright-core and chromium are there;
//   3. one viewer that asks for frames and never reads, beside one live viewer.
// The reference: libjpeg-turbo's tjCompress2 on the same picture (the test camera's pattern, drawn
// here and converted to RGBA with the library outside the timing), as many frames as phase 1
// delivered, with the same quality and flags, timed in this thread's CPU time.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/pipewire/test_camera_pattern.h"
#include "lumvex.h"

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr double kSeconds = 6;

struct Child {
    pid_t pid = -1;
    FILE* out = nullptr;
    int in = -1;  // held open: lumvex-test-graph stops when its standard input closes
};

// Starts program with args, its standard output on a pipe; extraEnv entries are NAME=VALUE.
Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
    int pipeFds[2], inFds[2];
    if (pipe(pipeFds) != 0 || pipe(inFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(inFds[0], 0);
        close(pipeFds[0]);
        close(pipeFds[1]);
        close(inFds[0]);
        close(inFds[1]);
        for (const std::string& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    close(inFds[0]);
    return {pid, fdopen(pipeFds[0], "r"), inFds[1]};
}

// The first line of f that matches pattern, and the pattern's first group in group.
std::string readLineMatching(FILE* f, const std::regex& pattern, std::string& group) {
    char line[1024];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
        std::string text(line);
        std::smatch match;
        if (std::regex_search(text, match, pattern)) {
            group = match.size() > 1 ? match[1].str() : std::string();
            return text;
        }
    }
    return {};
}

void stop(Child& child) {
    if (child.pid <= 0) return;
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    if (child.out != nullptr) std::fclose(child.out);
    if (child.in >= 0) close(child.in);
    child = {};
}

// User plus system CPU seconds of a process.
double processCpu(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A viewer like the page: asks for the frame after the last one it has, for seconds.
struct Viewer {
    long frames = 0;
    size_t bytes = 0;
    double elapsed = 0;
};

Viewer watch(const std::string& host, int port, double seconds) {
    httplib::Client client(host, port);
    client.set_keep_alive(true);
    client.set_read_timeout(5, 0);
    Viewer v;
    unsigned long long after = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    while (std::chrono::steady_clock::now() < end) {
        auto response = client.Get("/frame.jpg?after=" + std::to_string(after));
        if (!response || response->status != 200) continue;
        after = std::stoull(response->get_header_value("X-Frame"));
        ++v.frames;
        v.bytes += response->body.size();
    }
    v.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return v;
}

// A viewer that sends frame requests and never reads an answer.
int stalledViewer(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    const std::string request = "GET /frame.jpg?after=0 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    fcntl(fd, F_SETFL, O_NONBLOCK);
    for (int i = 0; i < 40; ++i) {
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
    }
    return fd;
}

// tjCompress2 of count frames of the test camera's picture, CPU seconds; also the conversion
// plus encode, for the same frames.
void reference(long count, double& encodeCpu, double& convertEncodeCpu) {
    constexpr int kFrames = 30;
    std::vector<std::vector<uint8_t>> nv12(kFrames), rgba(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        nv12[f].resize(kWidth * kHeight * 3 / 2);
        lumvex::testing::pattern::drawNV12(nv12[f].data(), kWidth, nv12[f].data() + kWidth * kHeight, kWidth, kWidth,
                                           kHeight, static_cast<uint32_t>(f));
        rgba[f].resize(kWidth * kHeight * 4);
    }
    auto convert = [&](int f) {
        uint8_t* planes[2] = {nv12[f].data(), nv12[f].data() + kWidth * kHeight};
        const int32_t strides[2] = {kWidth, kWidth};
        int32_t w = 0, h = 0;
        LXPixelBufferOutputConvert(planes, 0, LXImageFormatYCbCr420, kWidth, kHeight, strides, 0,
                                   LXImageOrientationNone, false, nullptr, rgba[f].data(), &w, &h);
    };
    for (int f = 0; f < kFrames; ++f) convert(f);
    tjhandle jpeg = tjInitCompress();
    auto encode = [&](int f) {
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(jpeg, rgba[f].data(), kWidth, kWidth * 4, kHeight, TJPF_RGBA, &out, &size, TJSAMP_420, 80,
                    TJFLAG_FASTDCT);
        tjFree(out);
    };
    double t0 = threadCpu();
    for (long i = 0; i < count; ++i) encode(static_cast<int>(i % kFrames));
    encodeCpu = threadCpu() - t0;
    t0 = threadCpu();
    for (long i = 0; i < count; ++i) {
        convert(static_cast<int>(i % kFrames));
        encode(static_cast<int>(i % kFrames));
    }
    convertEncodeCpu = threadCpu() - t0;
    tjDestroy(jpeg);
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    unsetenv("PIPEWIRE_REMOTE");
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    Child graph = spawn({LUMVEX_TEST_GRAPH}, {});
    std::string match;
    if (readLineMatching(graph.out, std::regex("^ready XDG_RUNTIME_DIR=(\\S+)"), match).empty()) {
        std::fprintf(stderr, "bench_view: the private PipeWire graph did not start\n");
        stop(graph);
        return 1;
    }
    const std::string runtime = "XDG_RUNTIME_DIR=" + match;
    Child view = spawn({LUMVEX_CLI, "view", "--listen", "127.0.0.1:0", "--camera", "demo.camera.front", "--mic",
                        "demo.mic.usb"},
                       {runtime});
    if (readLineMatching(view.out, std::regex("open http://127\\.0\\.0\\.1:(\\d+)/"), match).empty()) {
        std::fprintf(stderr, "bench_view: lumvex view did not start\n");
        stop(view);
        stop(graph);
        return 1;
    }
    const int port = std::stoi(match);
    {
        httplib::Client client("127.0.0.1", port);
        auto state = client.Get("/api/state");
        if (!state || state->body.find("\"value\":\"1280x720\"") == std::string::npos) {
            std::fprintf(stderr, "bench_view: the camera is not at 1280x720\n");
        }
    }
    watch("127.0.0.1", port, 1.0);  // warm up: the first frames, the encoder's buffers

    std::printf("lumvex view, demo.camera.front NV12 %dx%d at 30 fps on a private PipeWire graph, %.0f s a phase\n",
                kWidth, kHeight, kSeconds);
    double cpu0 = processCpu(view.pid);
    const Viewer live = watch("127.0.0.1", port, kSeconds);
    const double viewCpu = processCpu(view.pid) - cpu0;
    double encodeCpu = 0, convertEncodeCpu = 0;
    reference(live.frames, encodeCpu, convertEncodeCpu);
    std::printf("1. one viewer:        %ld frames in %.2f s = %.2f fps, %.0f KiB a frame\n", live.frames, live.elapsed,
                static_cast<double>(live.frames) / live.elapsed,
                live.frames ? static_cast<double>(live.bytes) / 1024.0 / static_cast<double>(live.frames) : 0.0);
    std::printf("   the command's CPU:  %.3f s = %.2f ms a frame\n", viewCpu,
                live.frames ? viewCpu * 1000 / static_cast<double>(live.frames) : 0.0);
    std::printf("   libjpeg-turbo:      %.3f s = %.2f ms a frame (tjCompress2 of the same RGBA frames)\n", encodeCpu,
                live.frames ? encodeCpu * 1000 / static_cast<double>(live.frames) : 0.0);
    std::printf("   conversion + encode: %.3f s = %.2f ms a frame (LXPixelBufferOutputConvert, then tjCompress2)\n",
                convertEncodeCpu, live.frames ? convertEncodeCpu * 1000 / static_cast<double>(live.frames) : 0.0);
    std::printf("   ratio command / libjpeg-turbo encode: %.2f; command / conversion + encode: %.2f\n",
                encodeCpu > 0 ? viewCpu / encodeCpu : 0.0, convertEncodeCpu > 0 ? viewCpu / convertEncodeCpu : 0.0);

#ifdef LUMVEX_NODE
    {
        cpu0 = processCpu(view.pid);
        Child page = spawn({LUMVEX_NODE, LUMVEX_VIEW_BROWSER, "http://127.0.0.1:" + std::to_string(port) + "/",
                            std::to_string(kSeconds)},
                           {});
        const std::string line = readLineMatching(page.out, std::regex("page (\\S+) fps"), match);
        const double pageCpu = processCpu(view.pid) - cpu0;
        waitpid(page.pid, nullptr, 0);
        if (page.out != nullptr) std::fclose(page.out);
        if (page.in >= 0) close(page.in);
        if (line.empty()) {
            std::printf("2. browser:           not measured (node, playwright-core or chromium is missing)\n");
        } else {
            std::printf("2. browser:           %s   the command's CPU over the page's run: %.3f s\n",
                        line.substr(0, line.size() - 1).c_str(), pageCpu);
        }
    }
#endif

    const int stalled = stalledViewer(port);
    const Viewer beside = watch("127.0.0.1", port, kSeconds);
    std::printf("3. with a stalled viewer: the live one got %ld frames in %.2f s = %.2f fps\n", beside.frames,
                beside.elapsed, static_cast<double>(beside.frames) / beside.elapsed);
    if (stalled >= 0) close(stalled);

    stop(view);
    stop(graph);
    return 0;
}

/*
 * Captures one ALSA PCM on a thread of its own and hands each block, stamped with a host time, to
 * the connected sink. The constructor opens the PCM, attachNode and then connect choose the sink,
 * and start takes a snapshot of that sink and launches the thread. Core holds the state that the
 * engine and the thread share, and both own it, so it outlives an engine destroyed from inside a
 * handler. An engine runs once: after a stop or a lost input, start does not bring it back.
 */
#include "platform/alsa/alsa_audio_engine.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/log.h"

namespace lumvex::platform::alsa {
namespace {

constexpr const char* kNoReference = "There is no playback to take as the echo reference";
// Host times start afresh from the status time stamp when the frame count strays this far from it.
constexpr int64_t kResyncNanoseconds = 20'000'000;
// Recoveries in a row that bring no frame before the input counts as gone.
constexpr int kEmptyRecoveries = 3;
// A running PCM that brings nothing for this long is gone.
constexpr int64_t kSilentNanoseconds = 2'000'000'000;
// The wait ends at least this often, so the silence limit is checked even when no descriptor wakes
// the thread: two seconds of silence are noticed about 250 ms late at worst.
constexpr int kPollMilliseconds = 250;

// The PCM's overrun and first-frame times are compared with this value, so they must come from the
// same clock.
int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

bool AlsaAudioInputNode::setVoiceProcessingEnabled(bool enabled, Error* error) {
    if (!enabled) return true;
    if (error != nullptr) error->description = kNoReference;
    return false;
}

bool AlsaAudioOutputNode::setVoiceProcessingEnabled(bool enabled, Error* error) {
    if (!enabled) return true;
    if (error != nullptr) error->description = kNoReference;
    return false;
}

struct AlsaAudioEngine::Core : std::enable_shared_from_this<Core> {
    // Members are initialised in the order of their declaration: uid copies the name before pcm
    // takes it by move, so uid must stay declared ahead of pcm.
    Core(const AlsaLibrary& a, std::string name) : alsa(a), uid(name), pcm(a, std::move(name)) {}
    ~Core() {
        if (thread.joinable()) {
            // The thread's own reference can be the last one, and then this destructor runs on the
            // capture thread, which cannot join itself.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
        // The PCM and the event descriptor are used by the capture loop, so they are closed only
        // after the join, or on the capture thread once its loop is over.
        pcm.close();
        if (wakeFd >= 0) ::close(wakeFd);
    }

    bool start(Error* error);
    void stop();
    void run(std::shared_ptr<AlsaSinkNode> sink);
    // Recovers from an overrun or a suspension (counting what was lost); false when it cannot.
    bool recover(int64_t error, const AlsaSinkNode* sink, std::string* why);
    // Tells the sink of blocks lost and logs the stall once.
    void dropped(uint64_t blocks, const AlsaSinkNode* sink);
    // Cuts short the poll in run. Callers set stopping first, since the loop looks at that flag
    // and not at the event; a write that fails only delays the stop until the poll times out.
    void wake() {
        const uint64_t one = 1;
        if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof(one));
    }

    const AlsaLibrary& alsa;
    const std::string uid;
    AlsaPcmCapture pcm;
    std::string openError;
    int wakeFd = -1;

    std::mutex mutex;  // guards the fields below
    std::vector<AudioNodeRef> attached;
    std::shared_ptr<AlsaSinkNode> sink;
    std::function<void()> lostHandler;
    std::thread thread;

    // Lets stop recognise a call made from inside a handler. Until run stores its id, the default
    // value matches no running thread.
    std::atomic<std::thread::id> audioThread{};
    std::atomic<bool> started{false}, stopping{false}, ended{false};
    std::mutex stopMutex;  // serialises starts and stops, so every stop returns only after the join

    // The capture thread's.
    std::vector<float> block;
    // Its one buffer points into block, so block must keep its size and storage while the thread
    // runs.
    AudioBufferList list;
    // Set by the first drop and cleared once a block has been delivered, which keeps the log to
    // one line per stall.
    bool stalled = false;
    int emptyRecoveries = 0;
};

bool AlsaAudioEngine::Core::start(Error* err) {
    auto fail = [&](const std::string& why) {
        if (err != nullptr) err->description = why;
        return false;
    };
    std::lock_guard serialised(stopMutex);
    // A repeated start succeeds only while capture is still running. started is not cleared again,
    // so an engine that ended or was stopped stays that way.
    if (started) return !ended && !stopping;
    if (!pcm.isOpen()) return fail(openError.empty() ? "There is no audio input" : openError);
    if (stopping) return fail("The engine was stopped");
    std::shared_ptr<AlsaSinkNode> receiver;
    {
        std::lock_guard guard(mutex);
        // The thread gets this copy: a connect or disconnect made after the start does not change
        // where a running capture delivers.
        receiver = sink;
    }
    // Non-blocking, so that the read that drains it in run cannot hang the capture thread.
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) return fail("No event descriptor for the capture thread");
    const uint32_t floats = pcm.periodFrames() * pcm.format().channelCount;
    block.assign(floats, 0.0f);
    list.buffers.assign(1, AudioBuffer{pcm.format().channelCount, 0, block.data()});
    if (int code = pcm.start(); code < 0) return fail(std::string("The capture PCM did not start: ") + alsa.strerror(code));
    started = true;
    // Under the lock: a handler may stop the engine from the new thread before this returns.
    std::lock_guard guard(mutex);
    // The lambda owns a reference to Core, which keeps the PCM, the buffers and the descriptor
    // alive even when the thread is detached.
    thread = std::thread([self = shared_from_this(), receiver] { self->run(receiver); });
    return true;
}

bool AlsaAudioEngine::Core::recover(int64_t error, const AlsaSinkNode* receiver, std::string* why) {
    const int64_t now = monotonicNanoseconds();
    const double rate = pcm.format().sampleRate;
    const uint32_t period = pcm.periodFrames();
    // Suspended: resumed where the device allows it; started afresh below either way.
    if (error == -ESTRPIPE) pcm.resume(stopping);
    // What the full buffer held, and what came while nobody read.
    double lost = pcm.bufferFrames();
    // An overrun time of zero or one not yet past adds nothing. For example, a buffer of 9600
    // frames, a period of 480 and an overrun 15 ms ago at 48000 Hz give 9600 + 720 = 10320 frames,
    // or 21.5 periods, reported as 22 blocks.
    if (const int64_t at = pcm.overrunTime(); at > 0 && at < now) lost += static_cast<double>(now - at) * rate / 1e9;
    dropped(static_cast<uint64_t>(std::max(1.0, std::ceil(lost / period))), receiver);
    // run clears the counter whenever frames arrive. Three recoveries in a row may restart the
    // PCM; the fourth gives up here, after its loss has been counted.
    if (++emptyRecoveries > kEmptyRecoveries) {
        *why = "it overruns again at once each time it is restarted";
        return false;
    }
    if (int code = pcm.start(); code < 0) {
        *why = std::string("it did not start again: ") + alsa.strerror(code);
        return false;
    }
    return true;
}

void AlsaAudioEngine::Core::dropped(uint64_t blocks, const AlsaSinkNode* receiver) {
    if (receiver != nullptr) {
        for (uint64_t i = 0; i < blocks; ++i) receiver->sinkDidDropBlock(pcm.periodFrames());
    }
    if (!stalled) {
        logFormat("Lumvex Error: AudioDevice %s dropped audio blocks that the audio handler was too slow to take",
                  uid.c_str());
    }
    stalled = true;
}

// Each pass reads one block if a full period is ready, waits if not, and recovers from an overrun
// or suspension. Leaving by return means a requested stop and calls no handler; leaving by break
// means the input is lost, with the reason in why.
void AlsaAudioEngine::Core::run(std::shared_ptr<AlsaSinkNode> receiver) {
    audioThread.store(std::this_thread::get_id());
    pthread_setname_np(pthread_self(), "lumvex-audio");
    std::vector<pollfd> fds = pcm.descriptors();
    const size_t pcmFds = fds.size();
    // The wake descriptor must stay last: the PCM is given only the first pcmFds entries, and the
    // loop finds this one with fds.back().
    fds.push_back(pollfd{wakeFd, POLLIN, 0});
    const double rate = pcm.format().sampleRate;
    const uint32_t period = pcm.periodFrames();
    const auto duration = [rate](uint64_t n) { return static_cast<int64_t>(static_cast<double>(n) * 1e9 / rate); };
    // A block's time is the anchor plus the duration of all frames since it, so rounding does not
    // add up from block to block. With 48000 Hz and 960 frames since the anchor, the stamp is the
    // anchor plus 20,000,000 ns.
    int64_t anchor = 0;
    uint64_t framesSinceAnchor = 0;
    bool anchored = false;
    int64_t lastData = monotonicNanoseconds();
    std::string why;

    // The buffer was found full: a plugin that drops what does not fit instead of overrunning
    // (PipeWire's) lost what came meanwhile, which the next block's time tells.
    bool full = false;
    for (;;) {
        if (stopping.load()) return;
        int64_t available = pcm.available();
        if (available >= static_cast<int64_t>(pcm.bufferFrames())) full = true;
        if (available >= static_cast<int64_t>(period)) {
            const int64_t frames = pcm.read(block.data());
            if (frames > 0) {
                const auto n = static_cast<uint32_t>(frames);
                int64_t measured = pcm.firstFrameTime(n);
                const int64_t now = monotonicNanoseconds();
                // Without a time stamp from the PCM, the block is taken to have ended just now.
                if (measured == 0) measured = now - duration(n);
                int64_t stamp = anchor + duration(framesSinceAnchor);
                // Without an anchor the predicted stamp means nothing, so no loss is derived from
                // it. A gap of 50 ms at 48000 Hz is 2400 frames, which counts as 5 blocks with a
                // period of 480.
                if (full && anchored && measured - stamp > kResyncNanoseconds) {
                    const double lost = static_cast<double>(measured - stamp) * rate / 1e9;
                    dropped(std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(lost / period))),
                            receiver.get());
                }
                full = false;
                if (!anchored || std::llabs(measured - stamp) > kResyncNanoseconds) {
                    anchor = measured;
                    framesSinceAnchor = 0;
                    anchored = true;
                    stamp = measured;
                }
                framesSinceAnchor += n;
                lastData = now;
                emptyRecoveries = 0;
                list.buffers[0].dataByteSize = static_cast<uint32_t>(n * pcm.format().channelCount * sizeof(float));
                AudioTimeStamp timestamp;
                timestamp.hostTime = static_cast<uint64_t>(stamp);
                // A stop may have come during the read; the block is then discarded instead of
                // delivered.
                if (stopping.load()) return;
                if (receiver) receiver->receive(&timestamp, n, &list);
                stalled = false;
                continue;
            }
            // A read that brought nothing is judged like the fill level: zero leads to the wait
            // below, a negative code to the error handling.
            available = frames;
        }
        if (available == -EAGAIN || (available >= 0 && available < static_cast<int64_t>(period))) {
            if (monotonicNanoseconds() - lastData > kSilentNanoseconds) {
                why = "no audio came for two seconds";
                break;
            }
            pcm.refill(fds.data(), pcmFds);
            const int ready = ::poll(fds.data(), fds.size(), kPollMilliseconds);
            if (ready < 0 && errno != EINTR) {
                why = "its descriptors cannot be polled";
                break;
            }
            // Drained so that the next poll does not return at once; the top of the loop decides
            // whether to leave.
            if (fds.back().revents != 0) {
                uint64_t count = 0;
                (void)!::read(wakeFd, &count, sizeof(count));
            }
            if (ready > 0 && pcmFds > 0) {
                const unsigned short events = pcm.revents(fds.data(), pcmFds);
                if (events & (POLLNVAL | POLLHUP)) {
                    why = "its descriptors closed";
                    break;
                }
            }
            continue;
        }
        if (available == -EPIPE || available == -ESTRPIPE) {
            // The frame count no longer matches the clock after a gap. Dropping the anchor also
            // keeps the loss that recover counts from being counted again at the next block.
            anchored = false;
            if (recover(available, receiver.get(), &why)) {
                // The silence limit starts afresh, so time spent recovering does not count against
                // it.
                lastData = monotonicNanoseconds();
                continue;
            }
            break;
        }
        why = alsa.strerror(static_cast<int>(available));
        break;
    }

    // The input is gone.
    ended = true;
    logFormat("Lumvex Error: AudioDevice %s lost its input: %s", uid.c_str(), why.c_str());
    std::function<void()> lost;
    {
        std::lock_guard guard(mutex);
        // Moved out under the lock but called after it is released, because the handler may call
        // stop, which takes the same mutex. ended is already set, so isRunning is false inside the
        // handler.
        if (!stopping.load()) lost = std::move(lostHandler);
        lostHandler = nullptr;
    }
    if (lost) lost();
}

// From another thread this returns after the capture thread has finished, so no block arrives
// later. From a handler on the capture thread it only marks the stop and detaches, and the loop
// leaves once the handler returns.
void AlsaAudioEngine::Core::stop() {
    const bool onAudioThread = audioThread.load() == std::this_thread::get_id();
    // The capture thread never waits for a joiner: it is the one joined.
    std::unique_lock<std::mutex> serialised(stopMutex, std::defer_lock);
    // Another thread may hold stopMutex while it joins this one; waiting for it here would
    // deadlock.
    if (!onAudioThread) serialised.lock();
    std::thread joining;
    {
        std::lock_guard guard(mutex);
        // Set under the mutex that run holds to take the lost handler: either the handler was
        // taken before this stop or it is not called.
        stopping = true;
        lostHandler = nullptr;
        if (thread.joinable()) {
            if (onAudioThread) {
                thread.detach();
            } else {
                joining = std::move(thread);
            }
        }
    }
    wake();
    // Joined without holding mutex, which the capture thread may still need on its way out.
    if (joining.joinable()) joining.join();
    // The PCM goes with the capture thread: now, or when the thread that stops it returns.
    if (!onAudioThread) pcm.close();
}

AlsaAudioEngine::AlsaAudioEngine(const AlsaLibrary& alsa, const std::string& pcmName)
    : core_(std::make_shared<Core>(alsa, pcmName)) {
    // A failed open does not throw: the reason is kept in openError and start reports it.
    if (!pcmName.empty()) {
        int code = 0;
        std::string why;
        if (!core_->pcm.open(&why, &code)) {
            if (code == -EACCES || code == -EPERM) why = "permission denied (the user is not in the audio group)";
            core_->openError = "The capture PCM " + pcmName + " did not open: " + why;
            logFormat("Lumvex Error: AudioDevice %s could not be opened: %s", pcmName.c_str(), why.c_str());
        }
    }
    // Built after the open attempt, because the nodes keep the format and period they are given
    // here.
    input_ = std::make_shared<AlsaAudioInputNode>(core_->pcm.format(), core_->pcm.periodFrames());
    output_ = std::make_shared<AlsaAudioOutputNode>();
}

AlsaAudioEngine::~AlsaAudioEngine() { core_->stop(); }

void AlsaAudioEngine::attachNode(const AudioNodeRef& node) {
    if (!node) return;
    std::lock_guard guard(core_->mutex);
    auto& attached = core_->attached;
    if (std::find(attached.begin(), attached.end(), node) == attached.end()) attached.push_back(node);
}

// Ignored without an error unless the source is this engine's input and the destination is an ALSA
// sink attached beforehand. The format is not used.
void AlsaAudioEngine::connect(const AudioNodeRef& source, const AudioNodeRef& destination, const AudioFormat*) {
    auto sink = std::dynamic_pointer_cast<AlsaSinkNode>(destination);
    if (source != input_ || !sink) return;
    std::lock_guard guard(core_->mutex);
    auto& attached = core_->attached;
    if (std::find(attached.begin(), attached.end(), destination) == attached.end()) return;
    core_->sink = std::move(sink);
}

bool AlsaAudioEngine::startAndReturnError(Error* error) { return core_->start(error); }
void AlsaAudioEngine::stop() { core_->stop(); }

bool AlsaAudioEngine::isRunning() const {
    return core_->started.load() && !core_->ended.load() && !core_->stopping.load();
}

void AlsaAudioEngine::disconnectNodeOutput(const AudioNodeRef& node) {
    if (node != input_) return;
    // Declared before the guard so that it is destroyed after the unlock: releasing the last
    // reference to the sink, and with it the receiver, then happens outside the mutex.
    std::shared_ptr<AlsaSinkNode> released;
    std::lock_guard guard(core_->mutex);
    released = std::move(core_->sink);
}

void AlsaAudioEngine::setInputLostHandler(std::function<void()> handler) {
    std::lock_guard guard(core_->mutex);
    core_->lostHandler = std::move(handler);
}

}  // namespace lumvex::platform::alsa

/*
 * Generates a sine tone in blocks at the pace of the steady clock and hands each block to the sink
 * connected to the engine's input node. The public methods work on a Core that the audio thread
 * also holds, so the shared state lasts until the thread ends. A sink must be attached before it
 * is connected, but it can be connected before or during a run, because the thread looks it up for
 * each block. A start that creates the thread also registers with the handset, which lets the
 * handset end the engine; stop withdraws that registration.
 */
#include "platform/virtual/virtual_audio_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/virtual/virtual_audio_io_node.h"
#include "platform/virtual/virtual_factories.h"
#include "platform/virtual/virtual_handset.h"
#include "platform/virtual/virtual_sink_node.h"

namespace lumvex::platform::virtualhandset {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC: the virtual host clock

struct VirtualAudioEngine::Core : std::enable_shared_from_this<Core> {
    explicit Core(std::shared_ptr<VirtualHandset> h)
        : handset(std::move(h)),
          input(std::make_shared<VirtualAudioIONode>(handset, VirtualAudioIONode::Role::Input)),
          output(std::make_shared<VirtualAudioIONode>(handset, VirtualAudioIONode::Role::Output)) {}

    ~Core() {
        // Destroying a std::thread that is still joinable terminates the process. The last
        // reference to the Core may be the audio thread's own, and a thread cannot join itself,
        // hence the detach.
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

    bool start(Error* error);
    // Ends the audio thread. Joins it, so that no receiver runs once this returns, unless called on
    // that thread (from inside a receiver), where it only makes it the last block.
    void stop(bool releaseNodes);
    void run(VirtualAudioPortRef port);

    const std::shared_ptr<VirtualHandset> handset;
    const std::shared_ptr<VirtualAudioIONode> input;
    const std::shared_ptr<VirtualAudioIONode> output;

    std::mutex mutex;  // guards the fields below
    std::condition_variable wake;
    std::vector<AudioNodeRef> attached;
    std::shared_ptr<VirtualSinkNode> sink;  // connected to the input node
    std::thread thread;
    uint64_t token = 0;  // registration with the handset while running

    std::atomic<bool> running{false};
    // Set by run() on entry, so that stop() can recognise a call made from inside a receiver. The
    // default value equals no running thread's id.
    std::atomic<std::thread::id> audioThread{};
    std::mutex stopMutex;  // serialises joiners, so every stop returns only after the join
};

bool VirtualAudioEngine::Core::start(Error* error) {
    VirtualAudioPortRef port = handset->audioSession().inputPort();
    if (!port) {
        if (error != nullptr) error->description = "There is no audio input";
        return false;
    }
    const std::string uid = port->UID();
    if (handset->failures()->fail(uid, LXVirtualFailureEngineStart, error)) return false;
    // The injected bus failure is reported like a port without a format: its own message is not
    // asked for, and the text below is used.
    if (port->sampleRate() <= 0 || port->channelCount() == 0 ||
        handset->failures()->fail(uid, LXVirtualFailureInputBus, nullptr)) {
        if (error != nullptr) error->description = "The audio input has no format";
        return false;
    }
    // Taken in the same order as in stop(), stopMutex before mutex. A start thus waits for a stop
    // on another thread to finish joining before it creates a new thread.
    std::lock_guard stopping(stopMutex);
    std::lock_guard lock(mutex);
    if (running.load()) return true;
    if (thread.joinable()) thread.join();  // a thread that ended on its own
    // Set before the thread exists, because run() leaves its loop as soon as it finds running
    // false.
    running.store(true);
    // Weak, because the Core holds the handset and the handset holds this closure: a shared
    // reference would be a cycle that keeps both alive.
    std::weak_ptr<Core> weak = shared_from_this();
    token = handset->addRunningEngine(uid, [weak] {
        if (auto core = weak.lock()) core->stop(true);
    });
    // The thread keeps the port it was started with; a change of the session's input takes effect
    // at the next start.
    thread = std::thread([self = shared_from_this(), port] { self->run(port); });
    return true;
}

void VirtualAudioEngine::Core::stop(bool releaseNodes) {
    std::thread joining;
    uint64_t registration = 0;
    // Declared before stopping and therefore destroyed after it, so that whatever the nodes hold
    // is released with both mutexes free.
    std::vector<AudioNodeRef> nodes;
    std::shared_ptr<VirtualSinkNode> released;
    const bool onAudioThread = audioThread.load() == std::this_thread::get_id();
    std::unique_lock<std::mutex> stopping(stopMutex, std::defer_lock);
    if (!onAudioThread) stopping.lock();  // the audio thread never waits for a joiner: it is joined
    {
        std::lock_guard lock(mutex);
        // Changed under the mutex, so the audio thread cannot test the flag, miss the notification
        // and sleep until the end of its block.
        running.store(false);
        wake.notify_all();
        if (thread.joinable()) {
            if (onAudioThread) {
                thread.detach();
            } else {
                // Moved out and joined after the mutex is released: the audio thread needs that
                // mutex to leave its wait and to read the sink, so a join under it would deadlock.
                joining = std::move(thread);
            }
        }
        // Zero means not registered. The exchange lets just one of several stops withdraw a
        // registration.
        registration = std::exchange(token, 0);
        if (releaseNodes) {
            // An engine the platform ends lets go of its nodes, so nothing they hold outlives it.
            nodes.swap(attached);
            released = std::move(sink);
        }
    }
    if (joining.joinable()) joining.join();
    if (registration != 0) handset->removeRunningEngine(registration);
}

void VirtualAudioEngine::Core::run(VirtualAudioPortRef port) {
    audioThread.store(std::this_thread::get_id());
    const uint32_t frames = port->blockFrames();
    const uint32_t channels = port->channelCount();
    const double rate = port->sampleRate();

    // Everything a block needs is made here, once.
    std::vector<std::vector<float>> samples(channels, std::vector<float>(frames));
    AudioBufferList list;
    list.buffers.resize(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        // One buffer per channel, not interleaved: 480 frames make 1920 bytes. The pointers go
        // into samples, so those vectors must not be resized while list is in use.
        list.buffers[c] = {1, static_cast<uint32_t>(frames * sizeof(float)), samples[c].data()};
    }
    std::vector<double> phase(channels, 0.0);
    std::vector<double> step(channels);
    // Phase advance per frame. Channel c carries 440 * (c + 1) Hz, so the first two channels
    // differ: 440 and 880 Hz. At 48000 Hz the first step is about 0.0576 radians.
    for (uint32_t c = 0; c < channels; ++c) step[c] = 2.0 * std::numbers::pi * 440.0 * (c + 1) / rate;

    const Clock::time_point origin = Clock::now();
    const uint64_t originTicks =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(origin.time_since_epoch()).count());
    // Computed from the absolute frame number, not by adding up block lengths, so the truncation
    // to whole nanoseconds never builds up. At 44100 Hz frame 512 lies at 11609977 ns, less than 1
    // ns early.
    auto offset = [&](uint64_t frame) {
        return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(frame) * 1e9 / rate));
    };

    for (uint64_t block = 0;; ++block) {
        const uint64_t first = block * frames;
        {
            // A block is ready once all its frames have been captured.
            std::unique_lock lock(mutex);
            // The deadline is absolute. After a slow receiver, overdue blocks follow without a
            // pause until the thread has caught up, and none is skipped.
            wake.wait_until(lock, origin + offset(first + frames), [&] { return !running.load(); });
        }
        if (!running.load()) break;
        // Without microphone access a handset captures silence; the stream itself goes on.
        const int32_t access = handset->authorizationStatusForMediaType(MediaType::Audio);
        // Looked up for each block, so a permission change is heard in the next one. Any other
        // status, such as one not yet determined, gives the tone.
        const bool silent = access == LXPermissionStatusDenied || access == LXPermissionStatusRestricted;
        // Voice processing on the input node halves the tone's amplitude; the output node's
        // setting has no influence here.
        const float amplitude = silent ? 0.0f : input->isVoiceProcessingEnabled() ? 0.25f : 0.5f;
        for (uint32_t c = 0; c < channels; ++c) {
            float* out = samples[c].data();
            double p = phase[c];
            for (uint32_t i = 0; i < frames; ++i) {
                out[i] = amplitude * static_cast<float>(std::sin(p));
                p += step[c];
                // One subtraction is enough while a step is below a full turn, that is while the
                // rate exceeds the channel's frequency. The phase also advances through silence,
                // so the tone resumes where it would have been.
                if (p >= 2.0 * std::numbers::pi) p -= 2.0 * std::numbers::pi;
            }
            phase[c] = p;
        }
        AudioTimeStamp stamp;
        // The time of the block's first frame, not of its delivery: with 480 frames at 48000 Hz,
        // block 0 is stamped with the origin and delivered 10 ms later.
        stamp.hostTime = originTicks + static_cast<uint64_t>(offset(first).count());
        stamp.sampleTime = static_cast<double>(first);
        std::shared_ptr<VirtualSinkNode> receiver;
        {
            std::lock_guard lock(mutex);
            // The copy keeps the sink alive through the call below, which runs without the mutex
            // so that a receiver may stop or disconnect the engine. A disconnect from another
            // thread can therefore return while the sink is still receiving this block.
            receiver = sink;
        }
        if (receiver) receiver->receive(&stamp, frames, &list);
    }
}

VirtualAudioEngine::VirtualAudioEngine(std::shared_ptr<VirtualHandset> handset)
    : core_(std::make_shared<Core>(std::move(handset))) {}

VirtualAudioEngine::~VirtualAudioEngine() { core_->stop(false); }

AudioInputNodeRef VirtualAudioEngine::inputNode() { return core_->input; }
AudioOutputNodeRef VirtualAudioEngine::outputNode() { return core_->output; }

// Null and nodes already attached are ignored, so attaching twice leaves one entry.
void VirtualAudioEngine::attachNode(const AudioNodeRef& node) {
    if (!node) return;
    std::lock_guard lock(core_->mutex);
    if (std::find(core_->attached.begin(), core_->attached.end(), node) == core_->attached.end()) {
        core_->attached.push_back(node);
    }
}

void VirtualAudioEngine::connect(const AudioNodeRef& source, const AudioNodeRef& destination, const AudioFormat*) {
    auto sink = std::dynamic_pointer_cast<VirtualSinkNode>(destination);
    // Only a connection from this engine's input node to a virtual sink has an effect; others are
    // ignored without an error. The format argument is unused: the sink receives the port's own
    // rate and channel count. A second sink replaces the first.
    if (source != core_->input || !sink) return;
    std::lock_guard lock(core_->mutex);
    // The platform connects only attached nodes.
    if (std::find(core_->attached.begin(), core_->attached.end(), destination) == core_->attached.end()) return;
    core_->sink = std::move(sink);
}

bool VirtualAudioEngine::startAndReturnError(Error* error) { return core_->start(error); }
void VirtualAudioEngine::stop() { core_->stop(false); }
bool VirtualAudioEngine::isRunning() const { return core_->running.load(); }

void VirtualAudioEngine::disconnectNodeOutput(const AudioNodeRef& node) {
    if (node != core_->input) return;
    // Outlives the lock, so the sink's destructor does not run under the mutex. The node remains
    // in attached and can be connected again without a new attachNode.
    std::shared_ptr<VirtualSinkNode> released;
    {
        std::lock_guard lock(core_->mutex);
        released = std::move(core_->sink);
    }
}

AudioEngineRef makeVirtualAudioEngine(const std::shared_ptr<VirtualHandset>& handset) {
    return std::make_shared<VirtualAudioEngine>(handset);
}

AudioSinkNodeRef makeVirtualSinkNode(AudioSinkReceiver receiver) {
    return std::make_shared<VirtualSinkNode>(std::move(receiver));
}

}  // namespace lumvex::platform::virtualhandset

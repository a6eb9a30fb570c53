#include "platform/alsa/alsa_audio_platform.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/alsa/alsa_audio_engine.h"
#include "platform/audio_converter.h"
#include "platform/device_changes.h"
#include "platform/log.h"

namespace lumvex::platform::alsa {

AlsaAudioPlatform::AlsaAudioPlatform(const AlsaLibrary& alsa) : alsa_(alsa), session_(alsa) {
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // No /dev/snd (a container without sound devices): nothing to watch.
    if (inotify_ < 0 || wake_ < 0 || inotify_add_watch(inotify_, "/dev/snd", IN_DELETE | IN_CREATE) < 0) return;
    watcher_ = std::thread([this] { watch(); });
}

AlsaAudioPlatform::~AlsaAudioPlatform() {
    if (watcher_.joinable()) {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof(one));
        watcher_.join();
    }
    if (inotify_ >= 0) close(inotify_);
    if (wake_ >= 0) close(wake_);
}

void AlsaAudioPlatform::watch() {
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLIN) == 0) continue;
        const ssize_t length = read(inotify_, events, sizeof(events));
        bool changed = false;
        for (ssize_t at = 0; length > 0 && at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Capture PCM nodes are pcmC<card>D<device>c.
            const size_t n = event->len > 0 ? std::strlen(event->name) : 0;
            if (n > 4 && std::strncmp(event->name, "pcmC", 4) == 0 && event->name[n - 1] == 'c') changed = true;
        }
        if (changed) postDeviceChange(DeviceChange::Microphones);
    }
}

AudioEngineRef AlsaAudioPlatform::makeAudioEngine() {
    return std::make_shared<AlsaAudioEngine>(alsa_, session_.routeInput());
}

AudioSinkNodeRef AlsaAudioPlatform::makeSinkNode(AudioSinkReceiver receiver) {
    return std::make_shared<AlsaSinkNode>(std::move(receiver));
}

std::shared_ptr<AudioConverter> AlsaAudioPlatform::makeConverter(const AudioFormat& from, const AudioFormat& to) {
    return makeSampleRateConverter(from, to);
}

std::optional<int32_t> AlsaAudioPlatform::recordPermission() {
    bool denied = false;
    for (const AudioPortRef& port : session_.availableInputs()) {
        const std::string name = port->UID();
        snd_pcm_t* pcm = nullptr;
        const int code = alsa_.pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
        if (code == 0) alsa_.pcm_close(pcm);
        if (code == 0 || code == -EBUSY) return 3;
        if (code != -EACCES && code != -EPERM) continue;
        denied = true;
        std::lock_guard lock(mutex_);
        if (reportedDenied_.insert(name).second) {
            logFormat("Lumvex Error: ALSA PCM %s cannot be opened: permission denied (the user is not in the audio group)",
                      name.c_str());
        }
    }
    return denied ? 2 : 1;
}

}  // namespace lumvex::platform::alsa

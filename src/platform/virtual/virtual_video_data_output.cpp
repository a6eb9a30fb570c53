/*
 * Keeps the frame target and the connection behind one mutex, so one thread can read them while
 * another replaces them. Readers get copies, and the delegate and queue are swapped together, so a
 * reader can't see a new delegate with an old queue.
 */
#include "platform/virtual/virtual_video_data_output.h"

namespace lumvex::platform::virtualhandset {

CaptureConnectionRef VirtualVideoDataOutput::connectionWithMediaType(MediaType type) const {
    if (type != MediaType::Video) return nullptr;
    return connection();
}

void VirtualVideoDataOutput::setSampleBufferDelegate(std::weak_ptr<SampleBufferDelegate> delegate,
                                                     DispatchQueueRef queue) {
    Target old;
    {
        std::lock_guard lock(mutex_);
        // A queue of another type casts to null, and the target then has no queue.
        old = std::exchange(target_, Target{std::move(delegate), std::dynamic_pointer_cast<VirtualDispatchQueue>(queue)});
    }
    // A replaced queue ends outside the lock: its end waits for the item it runs.
}

VirtualVideoDataOutput::Target VirtualVideoDataOutput::target() const {
    std::lock_guard lock(mutex_);
    return target_;
}

void VirtualVideoDataOutput::attach(std::shared_ptr<VirtualCaptureConnection> connection) {
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
}

std::shared_ptr<VirtualCaptureConnection> VirtualVideoDataOutput::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

}  // namespace lumvex::platform::virtualhandset

/*
 * Runs one capture session on a V4L2 node, from opening it to closing it. start() opens the node,
 * sets format and rate, maps and queues the buffers, switches streaming on and then posts run() to
 * the delivery queue, where poll() leads through dequeueNewest() and planesOf() to deliver().
 * Other threads steer that loop by flags and an eventfd: stop() and drain() set a flag, wake the
 * loop and wait for looping_ to clear. Buffers travel between driver and samples by index, and
 * queued_ counts those the driver holds, which decides whether the node is polled at all.
 */
#include "platform/v4l2/v4l2_frame_stream.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>

#include "platform/v4l2/v4l2_node.h"
#include "platform/v4l2/v4l2_sample_buffer.h"

namespace lumvex::platform::v4l2 {
namespace {

constexpr int32_t kNanosecondTimescale = 1000000000;
constexpr int kPollMilliseconds = 500;

// The same clock as driver timestamps flagged monotonic, so a frame's presentation and dequeued
// times can be compared whichever source the first one has.
uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

bool gone(int error) { return error == ENODEV || error == EIO || error == ENXIO; }
// A dequeue's error while the stream runs that means it no longer does: the node went, or stopped
// streaming by itself (EINVAL).
bool ended(int error) { return gone(error) || error == EINVAL || error == EPIPE; }

// The first character sits in the lowest byte: 0x3231564E gives 4E, 56, 31, 32, which reads
// "NV12".
std::string fourccText(uint32_t fourcc) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((fourcc >> (8 * i)) & 0xff);
    return s;
}

// The range the driver states for the format it took: a JPEG is full range; raw YUV is what the
// driver states, and video range when it states the default, as cameras send (the rule of the
// PipeWire adapter, in V4L2's words).
uint32_t pictureFormatOf(StreamPixelFormat format, const v4l2_pix_format& pix) {
    if (format == StreamPixelFormat::MJPEG) return kPixelFormat420f;
    if (pix.quantization == V4L2_QUANTIZATION_FULL_RANGE) return kPixelFormat420f;
    // An exception to the video-range default: a driver that leaves quantization at its default
    // but names the JPEG colorspace still gets full range. With any other colorspace, the default
    // falls through to 420v.
    if (pix.quantization == V4L2_QUANTIZATION_DEFAULT && pix.colorspace == V4L2_COLORSPACE_JPEG) return kPixelFormat420f;
    return kPixelFormat420v;
}

}  // namespace

V4L2FrameStream::V4L2FrameStream(std::shared_ptr<V4L2CaptureDevice> device, V4L2VideoDataOutputRef output,
                                 V4L2PhotoOutputRef photoOutput)
    : device_(std::move(device)), output_(std::move(output)), photoOutput_(std::move(photoOutput)) {}

// The order matters: the drain is removed first so that the device no longer calls into this
// object, then streaming ends, and only then are the buffers unmapped and the descriptors closed.
// It also cleans up after a start() that failed halfway, since the descriptors begin at -1 and
// mappings_ holds just what was mapped.
V4L2FrameStream::~V4L2FrameStream() {
    if (drainToken_ != 0) device_->removeDeliveryDrain(drainToken_);
    stop();
    for (const Mapping& m : mappings_) munmap(m.base, m.length);
    if (fd_ >= 0) close(fd_);
    if (wake_ >= 0) close(wake_);
}

// A failure returns at once and undoes nothing here; what was opened, mapped or switched on so far
// stays in the members for the destructor to release. The loop is posted last, so a failed start
// leaves looping_ false and stop() does not wait.
bool V4L2FrameStream::start(std::string* why) {
    CaptureDeviceFormatRef active = device_->activeFormat();
    auto* format = dynamic_cast<V4L2DeviceFormat*>(active.get());
    if (format == nullptr) {
        *why = "the camera offers no format";
        return false;
    }
    if (device_->isDisconnected()) {
        *why = "the camera is no longer connected";
        return false;
    }
    // O_NONBLOCK is what lets dequeueNewest() empty the node: its loop ends when a dequeue answers
    // EAGAIN, where a blocking descriptor would sleep until the next frame.
    fd_ = open(device_->path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            *why = "permission denied: the user is not in the video group";
        } else if (error == EBUSY) {
            *why = "the camera is busy: another process is using it";
        } else if (gone(error) || error == ENOENT) {
            *why = "the camera is no longer connected";
        } else {
            *why = std::string("the camera could not be opened: ") + std::strerror(error);
        }
        return false;
    }
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) {
        *why = "no event descriptor";
        return false;
    }

    const Dimensions size = format->videoDimensions();
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = static_cast<uint32_t>(size.width);
    f.fmt.pix.height = static_cast<uint32_t>(size.height);
    f.fmt.pix.pixelformat = format->fourcc();
    f.fmt.pix.field = V4L2_FIELD_NONE;
    if (xioctl(fd_, VIDIOC_S_FMT, &f) != 0) {
        *why = errno == EBUSY ? "the camera is busy: another process is using it"
                              : std::string("the camera refused its format: ") + std::strerror(errno);
        return false;
    }
    // VIDIOC_S_FMT can succeed and still change the request to something the driver prefers, so
    // the answer is compared with what was asked. The stride is not compared, as the driver may
    // pad its rows; it is kept in bytesPerLine_.
    if (f.fmt.pix.pixelformat != format->fourcc() || f.fmt.pix.width != static_cast<uint32_t>(size.width) ||
        f.fmt.pix.height != static_cast<uint32_t>(size.height)) {
        *why = "the camera gave " + fourccText(f.fmt.pix.pixelformat) + " " + std::to_string(f.fmt.pix.width) + "x" +
               std::to_string(f.fmt.pix.height) + " when asked for " + fourccText(format->fourcc()) + " " +
               std::to_string(size.width) + "x" + std::to_string(size.height);
        return false;
    }
    pixelFormat_ = format->pixelFormat();
    width_ = f.fmt.pix.width;
    height_ = f.fmt.pix.height;
    bytesPerLine_ = f.fmt.pix.bytesperline;
    pictureFormat_ = pictureFormatOf(pixelFormat_, f.fmt.pix);

    // The frame rate: a driver that cannot set one keeps its own.
    const MediaTime duration = device_->activeVideoMinFrameDuration();
    if (duration.valid && duration.value > 0 && duration.timescale > 0) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // V4L2 wants the time per frame as a 32-bit fraction of seconds, so the duration is
        // reduced before the casts: value 20 at timescale 600 has the divisor 20 and becomes 1/30.
        const int64_t g = std::gcd(static_cast<int64_t>(duration.timescale), duration.value);
        parm.parm.capture.timeperframe.numerator = static_cast<uint32_t>(duration.value / g);
        parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(duration.timescale / g);
        (void)xioctl(fd_, VIDIOC_S_PARM, &parm);
    }

    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    // The driver may grant another number than asked, so the loops below go by request.count and
    // mappings_.size(), not kBufferCount. Two is the least accepted: one can be filled while the
    // other is being delivered.
    if (xioctl(fd_, VIDIOC_REQBUFS, &request) != 0 || request.count < 2) {
        const int error = errno;
        *why = request.count < 2 && error == 0 ? "the camera gave too few buffers"
               : error == EBUSY                ? "the camera is busy: another process is using it"
                                               : std::string("the camera gave no buffers: ") + std::strerror(error);
        return false;
    }
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (xioctl(fd_, VIDIOC_QUERYBUF, &b) != 0 || b.length == 0) {
            *why = "a buffer could not be read";
            return false;
        }
        void* base = mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd_, b.m.offset);
        if (base == MAP_FAILED) {
            *why = std::string("a buffer could not be mapped: ") + std::strerror(errno);
            return false;
        }
        mappings_.push_back({base, b.length});
    }
    // NV12 frames are delivered from the driver's mapping, so the pool and the converter are set
    // up for the other formats only.
    if (pixelFormat_ != StreamPixelFormat::NV12) {
        std::lock_guard guard(poolMutex_);
        for (size_t i = 0; i < kPoolSize; ++i) pool_.push_back(std::make_shared<OwnedNV12>(width_, height_));
        converter_.configure(pixelFormat_, width_, height_);
    }
    {
        // The buffers are queued before streaming starts, so the driver has somewhere to put the
        // first frame. streaming_ turns true under the same lock that requeue() and stop() take.
        std::lock_guard guard(queueMutex_);
        for (uint32_t i = 0; i < mappings_.size(); ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) {
                *why = std::string("a buffer could not be queued: ") + std::strerror(errno);
                return false;
            }
            queued_.fetch_add(1);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
            *why = errno == EBUSY ? "the camera is busy: another process is using it"
                                  : std::string("the camera did not start streaming: ") + std::strerror(errno);
            return false;
        }
        streaming_ = true;
    }
    const V4L2VideoDataOutput::Target target = output_->target();
    std::shared_ptr<SerialDispatchQueue> queue = target.queue;
    delegate_ = target.delegate;
    if (!queue) {
        *why = "the preview output has no delivery queue";
        return false;
    }
    {
        // Set here and not in run(), so that a stop() arriving before the queue has reached the
        // loop still waits for it.
        std::lock_guard guard(loopMutex_);
        looping_ = true;
    }
    started_ = true;
    // The drain holds the stream weakly: the stream owns the device, so a strong reference kept by
    // the device would tie the two together and neither would be freed.
    std::weak_ptr<V4L2FrameStream> weak = weak_from_this();
    drainToken_ = device_->addDeliveryDrain([weak] {
        if (auto self = weak.lock()) self->drain();
    });
    // The loop holds the stream until it ends.
    queue->async([self = shared_from_this()] { self->run(); });
    return true;
}

void V4L2FrameStream::wake() {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof(one));
}

void V4L2FrameStream::drain() {
    // No frame is delivered after this: the loop ends at its next turn, and says nothing more of
    // the node (the platform is posting the notice already).
    ended_ = true;
    wake();
    {
        std::unique_lock lock(loopMutex_);
        // The second condition lets a handler on the delivery thread call this without waiting for
        // itself; looping_ cannot clear until that handler returns.
        loopEnded_.wait(lock, [&] { return !looping_ || loopThread_ == std::this_thread::get_id(); });
    }
    // Comes after the wait because the loop is what hands frames to the photo output; once it has
    // ended, no new photo can start behind this call.
    if (photoOutput_) photoOutput_->drain();
}

// The flag goes up before the wake, so the loop sees it when it comes round. Streaming is switched
// off only after the wait, and under queueMutex_, so no requeue is halfway through its ioctl;
// samples released later find streaming_ false and leave their buffer alone. A second call finds
// nothing left to do.
void V4L2FrameStream::stop() {
    stopping_ = true;
    wake();
    {
        std::unique_lock lock(loopMutex_);
        loopEnded_.wait(lock, [&] { return !looping_ || loopThread_ == std::this_thread::get_id(); });
    }
    {
        std::lock_guard guard(queueMutex_);
        if (streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            (void)xioctl(fd_, VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
    }
}

void V4L2FrameStream::run() {
    {
        std::lock_guard guard(loopMutex_);
        loopThread_ = std::this_thread::get_id();
    }
    poll();
    {
        std::lock_guard guard(loopMutex_);
        looping_ = false;
        loopThread_ = {};
    }
    // By now looping_ is false, so whoever wakes can go on to switch streaming off. The closure
    // posted by start() still holds the stream, which keeps the condition variable alive through
    // this call.
    loopEnded_.notify_all();
}

void V4L2FrameStream::poll() {
    while (!stopping_ && !ended_) {
        // With no buffer queued, poll on a V4L2 node reports an error at once: wait for one back.
        pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, POLLIN, 0}};
        // The eventfd comes first in the array so that a count of 1 leaves out just the node.
        // requeue() wakes the loop when queued_ rises from 0, and the next turn polls both again.
        const nfds_t count = queued_.load() > 0 ? 2 : 1;
        const int ready = ::poll(fds, count, kPollMilliseconds);
        if (ready < 0 && errno != EINTR) {
            lose();
            return;
        }
        if (ready == 0) {
            // Quiet for a while: a node that stopped streaming on its own (PipeWire's emulation, when
            // its camera goes) says so only to a dequeue.
            if (queued_.load() > 0) dequeueNewest();
            continue;
        }
        if (ready < 0) continue;
        // Reading resets the eventfd's counter, so several wakes fold into one turn; left unread,
        // it would make each following poll return at once.
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            (void)!read(wake_, &value, sizeof(value));
        }
        if (stopping_) return;
        if (count == 2 && fds[1].revents != 0) {
            if ((fds[1].revents & POLLIN) != 0) {
                dequeueNewest();
            } else if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                // Either the node has gone or nothing is queued after all: a dequeue tells which.
                dequeueNewest();
                // An error alone does not end the stream, but a hang-up does even if the dequeue
                // found nothing wrong, because poll would go on reporting it without waiting.
                if (!ended_ && (fds[1].revents & (POLLHUP | POLLNVAL)) != 0) lose();
            }
        }
    }
}

void V4L2FrameStream::lose() {
    // A stream being stopped reports no loss. The exchange lets just the first caller through, so
    // the device is told once, and not at all when drain() has already set ended_.
    if (stopping_ || ended_.exchange(true)) return;
    device_->lost();
}

// Empties the driver's queue and delivers only the last good buffer. With three waiting, the first
// two are requeued and counted as drops and the third is delivered. While have is true this method
// owns newest.index, so each way out must requeue it or pass it to deliver().
void V4L2FrameStream::dequeueNewest() {
    Frame newest;
    bool have = false;
    for (;;) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_DQBUF, &b) != 0) {
            const int error = errno;
            if (ended(error)) {
                if (have) requeue(newest.index);
                lose();
                return;
            }
            break;  // EAGAIN: nothing more
        }
        queued_.fetch_sub(1);
        if (b.index >= mappings_.size()) continue;  // not one of ours: the driver is confused
        if (have) {
            requeue(newest.index);
            countDrop();
        }
        const uint64_t now = monotonicNanoseconds();
        newest.index = b.index;
        // A driver that reports 0 bytes used is taken to have filled the whole mapping; planesOf()
        // checks the size against this number.
        newest.bytesUsed = b.bytesused != 0 ? b.bytesused : static_cast<uint32_t>(mappings_[b.index].length);
        newest.dequeued = now;
        newest.presentation = now;
        // A zero timestamp counts as not given, even with the monotonic flag, and the dequeue time
        // stands. Otherwise 5 s and 250000 µs become 5250000000 ns.
        if ((b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
            (b.timestamp.tv_sec > 0 || b.timestamp.tv_usec > 0)) {
            newest.presentation = static_cast<uint64_t>(b.timestamp.tv_sec) * 1000000000u +
                                  static_cast<uint64_t>(b.timestamp.tv_usec) * 1000u;
        }
        have = true;
        // The buffer came back marked as damaged; clearing have keeps it from being delivered, or
        // requeued a second time, below.
        if ((b.flags & V4L2_BUF_FLAG_ERROR) != 0) {
            requeue(newest.index);
            countDrop();
            have = false;
        }
    }
    if (!have) return;
    if (stopping_ || ended_) {
        requeue(newest.index);
        return;
    }
    deliver(newest);
}

void V4L2FrameStream::requeue(uint32_t index) {
    std::lock_guard guard(queueMutex_);
    // Samples may outlive the streaming, so a late return ends here quietly. The check and the
    // ioctl share the lock with stop(), so streaming cannot end between them.
    if (!streaming_ || stopping_ || index >= mappings_.size()) return;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = index;
    if (xioctl(fd_, VIDIOC_QBUF, &b) != 0) return;
    // The poll thread waits for the node again once something is queued.
    if (queued_.fetch_add(1) == 0) wake();
}

void V4L2FrameStream::countDrop() {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    if (auto delegate = delegate_.lock()) delegate->captureOutputDidDropSampleBuffer();
}

std::shared_ptr<OwnedNV12> V4L2FrameStream::takePoolBuffer() {
    std::lock_guard guard(poolMutex_);
    for (auto& slot : pool_) {
        // A count of 1 means that only the pool holds the buffer. The copy returned raises it to
        // 2, and the buffer stays taken until the last sample using it is gone; nullptr means all
        // are in use.
        if (slot.use_count() == 1) return slot;
    }
    return nullptr;
}

// Leaves keep empty when the planes point into the driver's mapping and fills it when they point
// into a pooled buffer; deliver() reads from that who owns the pixels. False means that the frame
// is too short, no pooled buffer is free or the conversion failed.
bool V4L2FrameStream::planesOf(const Frame& frame, NV12Planes* planes, std::shared_ptr<void>* keep) {
    const Mapping& m = mappings_[frame.index];
    const auto* start = static_cast<const uint8_t*>(m.base);
    const size_t available = std::min<size_t>(frame.bytesUsed, m.length);
    const size_t w = width_, h = height_, ch = (h + 1) / 2;

    if (pixelFormat_ == StreamPixelFormat::NV12) {
        const size_t stride = bytesPerLine_ >= w ? bytesPerLine_ : w;
        // The chroma plane has half the rows, rounded up, at the same stride. At 1920x1080 with a
        // stride of 1920 that makes 1920 * (1080 + 540) = 3110400 bytes, and a shorter frame is
        // refused before anything reads past its data.
        if (available < stride * (h + ch)) return false;
        // The mapping is read-only, so the casts merely suit the type of the planes: a write
        // through these pointers would fault.
        planes->base = {const_cast<uint8_t*>(start), const_cast<uint8_t*>(start) + stride * h};
        planes->bytesPerRow = {stride, stride};
        planes->width = w;
        planes->height = h;
        planes->pixelFormat = pictureFormat_;
        return true;  // the driver's own buffer: it goes back when the frame is done
    }

    std::shared_ptr<OwnedNV12> target = takePoolBuffer();
    if (!target) return false;
    std::lock_guard guard(poolMutex_);
    const bool ok = converter_.convert(start, available, static_cast<int32_t>(bytesPerLine_), target->planes());
    *planes = target->planes();
    planes->pixelFormat = pictureFormat_;
    *keep = std::move(target);
    return ok;
}

void V4L2FrameStream::deliver(const Frame& frame) {
    NV12Planes planes;
    std::shared_ptr<void> keep;
    const bool ok = planesOf(frame, &planes, &keep);
    // A converted (or unreadable) frame's buffer goes back to the driver at once.
    if (!ok || keep) requeue(frame.index);
    if (!ok) {
        countDrop();
        return;
    }
    const MediaTime time = MediaTime::make(static_cast<int64_t>(frame.presentation), kNanosecondTimescale);
    // The photo output gets the planes before the sample exists, while this call still holds the
    // buffer and the driver cannot refill it.
    if (photoOutput_ && photoOutput_->wantsPhoto()) photoOutput_->deliver(planes, time, device_);
    V4L2SampleBuffer::GiveBack giveBack;
    if (!keep) {
        // An uncopied frame's sample holds the stream itself, so the mapping stays valid until the
        // sample is gone, even if the session has ended. A converted frame needs no give-back,
        // since its buffer was requeued above.
        giveBack.owner = shared_from_this();
        giveBack.call = [](void* owner, uint32_t index) { static_cast<V4L2FrameStream*>(owner)->requeue(index); };
        giveBack.index = frame.index;
    }
    auto sample = std::allocate_shared<V4L2SampleBuffer>(SampleAllocator<V4L2SampleBuffer>(sampleMemory_), planes,
                                                         std::move(keep), std::move(giveBack), time, frame.dequeued);
    delivered_.fetch_add(1, std::memory_order_relaxed);
    if (auto delegate = delegate_.lock()) delegate->captureOutputDidOutputSampleBuffer(sample);
}

}  // namespace lumvex::platform::v4l2

// What a stream buffer's memory really is, and the checks a frame passes before its bytes are read.
//
// A producer declares each block's size (maxsize) and each frame's place in it (the chunk), and
// both can lie: a memfd may be shorter than it says, and one that is not sealed against shrinking
// (F_SEAL_SHRINK) can be cut at any moment, after which touching its mapping raises SIGBUS. So each
// block is looked at once, when the buffer is added (on the loop thread): its real size (fstat of
// a memfd, the end of a dmabuf) bounds every chunk, and a memfd that can shrink is never mapped:
// its frames are read with pread into a pooled buffer, where a cut shows as a short read. Memory
// that cannot shrink (sealed memfds, the daemon's own pools, dmabufs) is read in place: its size,
// taken once, holds for every frame, so no frame needs a system call of its own.
//
// Frames that cannot be handed over (flagged corrupted, beyond their memory, shorter than a frame,
// undecodable) are dropped; FrameFaultLog says so once per kind and stream.
#pragma once

#include <spa/buffer/buffer.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumvex::platform::pipewire {

struct BlockMemory {
    ~BlockMemory();
    // Bytes of the block that exist, from its start (mapoffset): at most maxsize.
    size_t size = 0;
    size_t declared = 0;  // maxsize
    // A memfd that can shrink: read with pread from fd (the adapter's own duplicate) at offset.
    bool readByCopy = false;
    int fd = -1;
    uint64_t offset = 0;
};

// Looks at a block behind a file descriptor (MemFd, DmaBuf); the memory of any other block is
// taken at its declared size. On the loop thread, when the buffer is added.
std::unique_ptr<BlockMemory> inspectBlockMemory(const spa_data& d);

// Reads size bytes at offset of a block read by copy into out; false when fewer came (the memory
// shrank under the frame), with the count read in *got.
bool readBlock(const BlockMemory& memory, size_t offset, size_t size, uint8_t* out, size_t* got);

// Byte buffers for frames read by copy: at most a few in use at once (the frame being delivered,
// a photo's); grown when a frame needs more, which happens once per size, on the delivery thread.
class FrameCopyPool {
public:
    static constexpr size_t kSlots = 3;
    std::shared_ptr<std::vector<uint8_t>> take(size_t size);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<std::vector<uint8_t>>> slots_;
};

enum class FrameFault : uint32_t {
    Corrupted,     // the producer flagged it (chunk or header)
    BeyondMemory,  // its chunk reaches past the block's real memory
    ShortRead,     // the memory shrank while it was read
    ShortFrame,    // its data is shorter than a frame of the format
    Unreadable,    // it could not be converted (a damaged JPEG, say)
};

// Says once per kind, for one stream, why frames are dropped:
// "Lumvex Error: CameraDevice <id> dropped a frame: <why> (frames dropped for this reason are only
// counted from now on)".
class FrameFaultLog {
public:
    void report(FrameFault fault, const std::string& uniqueID, const std::string& why);

private:
    std::atomic<uint32_t> said_{0};
};

}  // namespace lumvex::platform::pipewire

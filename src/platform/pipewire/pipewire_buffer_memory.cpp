/*
 * Finds out how much of a stream buffer's block really exists and carries frames out of blocks
 * that can still shrink. inspectBlockMemory decides the way of reading once per block: the
 * readByCopy flag and duplicate descriptor it stores are what readBlock works from later, and
 * BlockMemory closes that duplicate when it is destroyed. FrameCopyPool lends out byte buffers,
 * and FrameFaultLog keeps one bit per kind of fault.
 */
#include "platform/pipewire/pipewire_buffer_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/log.h"

namespace lumvex::platform::pipewire {

BlockMemory::~BlockMemory() {
    if (fd >= 0) close(fd);
}

std::unique_ptr<BlockMemory> inspectBlockMemory(const spa_data& d) {
    auto memory = std::make_unique<BlockMemory>();
    memory->size = memory->declared = d.maxsize;
    memory->offset = d.mapoffset;
    if (d.fd < 0 || (d.type != SPA_DATA_MemFd && d.type != SPA_DATA_DmaBuf)) return memory;
    const int fd = static_cast<int>(d.fd);
    off_t end = -1;
    if (d.type == SPA_DATA_MemFd) {
        struct stat st {};
        if (fstat(fd, &st) == 0) end = st.st_size;
        // Seals are a memfd's (and a tmpfs file's); anything else answers EINVAL and can shrink too.
        const int seals = fcntl(fd, F_GET_SEALS);
        if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
            memory->readByCopy = true;
            memory->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (memory->fd < 0) memory->size = 0;
        }
    } else {
        end = lseek(fd, 0, SEEK_END);  // a dmabuf's size; it never shrinks
        // Where the seek fails, this end makes the subtraction below give back exactly maxsize,
        // the declared size.
        if (end < 0) end = static_cast<off_t>(d.mapoffset) + d.maxsize;
    }
    const uint64_t real = end < 0 ? 0 : static_cast<uint64_t>(end);
    // With 4096 real bytes, mapoffset 1024 and maxsize 4096, 3072 bytes are there; an offset past
    // the end gives 0 instead of wrapping around.
    const uint64_t there = real > d.mapoffset ? real - d.mapoffset : 0;
    memory->size = static_cast<size_t>(std::min<uint64_t>(d.maxsize, there));
    return memory;
}

bool readBlock(const BlockMemory& memory, size_t offset, size_t size, uint8_t* out, size_t* got) {
    size_t done = 0;
    while (done < size) {
        // pread leaves the file position alone, which a duplicated descriptor shares with the one
        // it came from.
        const ssize_t n = pread(memory.fd, out + done, size - done, static_cast<off_t>(memory.offset + offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    *got = done;
    return done == size;
}

std::shared_ptr<std::vector<uint8_t>> FrameCopyPool::take(size_t size) {
    std::lock_guard guard(mutex_);
    std::shared_ptr<std::vector<uint8_t>> slot;
    for (auto& s : slots_) {
        // A count of 1 means that only the pool still holds the buffer, so a borrower returns it
        // just by dropping its pointer.
        if (s.use_count() == 1) {
            slot = s;
            break;
        }
    }
    if (!slot) {
        if (slots_.size() == kSlots) return nullptr;
        slot = slots_.emplace_back(std::make_shared<std::vector<uint8_t>>());
    }
    // Buffers never shrink, so one may be longer than the size asked for.
    if (slot->size() < size) slot->resize(size);
    return slot;
}

void FrameFaultLog::report(FrameFault fault, const std::string& uniqueID, const std::string& why) {
    const uint32_t bit = 1u << static_cast<uint32_t>(fault);
    // fetch_or sets the bit and returns the earlier ones in one step, so of two threads reporting
    // the same fault only one logs it.
    if ((said_.fetch_or(bit) & bit) != 0) return;
    logFormat("Lumvex Error: CameraDevice %s dropped a frame: %s (frames dropped for this reason are only counted "
              "from now on)",
              uniqueID.c_str(), why.c_str());
}

}  // namespace lumvex::platform::pipewire

// Helpers for the camera suites: discovering one camera of the virtual handset by identifier, and
// a frame recorder that copies what a preview handler sees while it may.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumvex.h"
#include "lumvex_virtual.h"
#include "test_support.h"

namespace lumvex::testing {

// One camera handle per call, owned by the caller; null when no camera has the identifier.
inline void* discoverCamera(const std::string& uniqueID) {
    int count = 0;
    if (LXGetCameraDevices(nullptr, 0, &count) != LXStatusOk || count <= 0) return nullptr;
    std::vector<void*> cameras(static_cast<size_t>(count));
    if (LXGetCameraDevices(cameras.data(), count, &count) != LXStatusOk) return nullptr;
    void* found = nullptr;
    for (void* camera : cameras) {
        char id[LXMediaDeviceStringSize];
        if (found == nullptr && LXMediaDeviceGetUniqueID(camera, id) == LXStatusOk && uniqueID == id) {
            found = camera;
        } else {
            LXReleaseMediaDevice(camera);
        }
    }
    return found;
}

// A format with one frame-rate range (1 to 30 fps) whose still size is its video size.
inline LXVirtualCameraFormat simpleFormat(int32_t width, int32_t height) {
    LXVirtualCameraFormat format{};
    format.width = format.stillWidth = width;
    format.height = format.stillHeight = height;
    format.frameRateRangeCount = 1;
    format.frameRateRanges[0] = {1, 30};
    format.fieldOfView = 60;
    format.maxZoomFactor = 1;
    return format;
}

// A camera of that one format and no capabilities; the caller keeps format alive until it is added.
inline LXVirtualCameraDescription simpleCamera(const char* uniqueID, const char* name, int32_t position,
                                               const LXVirtualCameraFormat* format) {
    LXVirtualCameraDescription description{};
    description.uniqueID = uniqueID;
    description.name = name;
    description.position = position;
    description.formatCount = 1;
    description.formats = format;
    return description;
}

// One discovered camera for the length of a scope: stopped and released at its end.
class CameraHandle {
public:
    explicit CameraHandle(const std::string& uniqueID) : handle_(discoverCamera(uniqueID)) {}
    ~CameraHandle() {
        if (handle_ != nullptr) {
            LXMediaDeviceStopRunning(handle_);
            LXReleaseMediaDevice(handle_);
        }
    }
    CameraHandle(const CameraHandle&) = delete;
    CameraHandle& operator=(const CameraHandle&) = delete;
    void* get() const { return handle_; }

private:
    void* handle_;
};

// The platform state of a virtual camera.
inline LXVirtualCameraState stateOf(const char* uniqueID) {
    LXVirtualCameraState state{};
    EXPECT_TRUE(LXVirtualCameraGetState(uniqueID, &state));
    return state;
}

inline LXVirtualCameraStatistics statistics(const std::string& uniqueID) {
    LXVirtualCameraStatistics s{};
    EXPECT_TRUE(LXVirtualCameraGetStatistics(uniqueID.c_str(), &s));
    return s;
}

// The frame index that the virtual camera writes into the first luma row (or the first row of a
// "BGRA" buffer): 32 blocks of 8 pixels, most significant bit first.
inline uint32_t frameIndexOf(void* image) {
    const uint8_t* row = LXCameraImagePlaneCount(image) > 0 ? LXCameraImagePlaneData(image, 0) : LXCameraImageData(image);
    const int bytesPerPixel = LXCameraImagePlaneCount(image) > 0 ? 1 : 4;
    uint32_t index = 0;
    for (int bit = 0; bit < 32; ++bit) index = index << 1 | (row[(bit * 8 + 4) * bytesPerPixel] > 127 ? 1u : 0u);
    return index;
}

struct FrameInfo {
    int32_t width = 0, height = 0, format = -1, planeCount = -1;
    const uint8_t* plane0 = nullptr;
    uint64_t timestamp = 0;
    bool mirrored = false;
    uint32_t frameIndex = 0;
    int thread = 0;  // a serial per thread (thread ids are reused once a thread ends)
    std::string threadName;
};

inline int threadSerial() {
    static std::atomic<int> next{1};
    thread_local int serial = next.fetch_add(1);
    return serial;
}

// Records every frame it receives; the handler of the camera tests.
class FrameRecorder {
public:
    static void handler(void* context, void* image) { static_cast<FrameRecorder*>(context)->receive(image); }

    void receive(void* image) {
        FrameInfo info;
        info.width = LXCameraImageWidth(image);
        info.height = LXCameraImageHeight(image);
        info.format = LXCameraImageFormat(image);
        info.planeCount = LXCameraImagePlaneCount(image);
        info.plane0 = info.planeCount > 0 ? LXCameraImagePlaneData(image, 0) : LXCameraImageData(image);
        info.timestamp = LXCameraImageTimestamp(image);
        info.mirrored = LXCameraImageVerticallyMirrored(image);
        if (info.plane0 != nullptr && info.width >= 256) info.frameIndex = frameIndexOf(image);
        info.thread = threadSerial();
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        info.threadName = name;
        std::lock_guard lock(mutex_);
        frames_.push_back(info);
    }

    size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::vector<FrameInfo> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    bool waitForFrames(size_t n) const {
        return waitFor([&] { return count() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<FrameInfo> frames_;
};

// Keeps every photo it receives (the host owns them) and releases them when it goes. A handler
// that must not run says so loudly through a count of zero.
class PhotoInbox {
public:
    PhotoInbox() = default;
    PhotoInbox(const PhotoInbox&) = delete;
    PhotoInbox& operator=(const PhotoInbox&) = delete;
    ~PhotoInbox() { releaseAll(); }

    static void handler(void* context, void* image) { static_cast<PhotoInbox*>(context)->receive(image); }

    void receive(void* image) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        std::lock_guard lock(mutex_);
        photos_.push_back(image);
        threadNames_.emplace_back(name);
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return photos_.size();
    }
    void* photo(size_t index) const {
        std::lock_guard lock(mutex_);
        return index < photos_.size() ? photos_[index] : nullptr;
    }
    std::string threadName(size_t index) const {
        std::lock_guard lock(mutex_);
        return index < threadNames_.size() ? threadNames_[index] : std::string();
    }
    bool waitForPhotos(size_t n) const {
        return waitFor([&] { return count() >= n; });
    }
    // Takes the photo out of the inbox: the caller now releases it.
    void* take(size_t index) {
        std::lock_guard lock(mutex_);
        if (index >= photos_.size()) return nullptr;
        void* photo = photos_[index];
        photos_.erase(photos_.begin() + static_cast<std::ptrdiff_t>(index));
        threadNames_.erase(threadNames_.begin() + static_cast<std::ptrdiff_t>(index));
        return photo;
    }
    void releaseAll() {
        std::vector<void*> photos;
        {
            std::lock_guard lock(mutex_);
            photos.swap(photos_);
            threadNames_.clear();
        }
        for (void* photo : photos) LXReleaseMediaDevice(photo);
    }

private:
    mutable std::mutex mutex_;
    std::vector<void*> photos_;
    std::vector<std::string> threadNames_;
};

// Activates the handset with its default content and releases the cameras it handed out.
class CameraFixture : public ::testing::Test {
protected:
    void SetUp() override {
        LXVirtualHandsetActivate();
        LXVirtualHandsetReset(LXVirtualContentDefault);
    }
    void TearDown() override {
        for (void* camera : cameras_) LXReleaseMediaDevice(camera);
    }
    // A camera released at the end of the test.
    void* camera(const std::string& uniqueID) {
        void* c = discoverCamera(uniqueID);
        EXPECT_NE(c, nullptr) << uniqueID;
        if (c != nullptr) cameras_.push_back(c);
        return c;
    }

    static constexpr const char* kBack = "virtual.camera.back";
    static constexpr const char* kFront = "virtual.camera.front";

private:
    std::vector<void*> cameras_;
};

}  // namespace lumvex::testing

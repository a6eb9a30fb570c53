// The reference-counted base of every object that crosses the C boundary, and the checked cast
// that turns a handle back into an object.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

namespace lumvex {

enum class ObjectKind : uint32_t {
    CameraDevice = 1,
    AudioDevice = 2,
    CameraImage = 3,
    AudioBuffer = 4,
};

class Object {
public:
    explicit Object(ObjectKind kind) : kind_(kind) {}
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    static bool acceptsKind(ObjectKind) { return true; }
    ObjectKind kind() const { return kind_; }

    // Reads the tag of whatever a handle points at without treating it as an object first, so that
    // a pointer to foreign memory is refused without a member access: the tag is the first data
    // member, right behind the virtual table pointer.
    static bool tagOf(const void* handle, ObjectKind* kind) {
        uint32_t words[2];
        std::memcpy(words, static_cast<const unsigned char*>(handle) + sizeof(void*), sizeof words);
        if (words[0] != kMagic) return false;
        *kind = static_cast<ObjectKind>(words[1]);
        return true;
    }

    void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
    // Takes a reference only while the object still has one; false once teardown has begun.
    bool tryRetain() {
        int32_t current = refs_.load(std::memory_order_relaxed);
        while (current > 0) {
            if (refs_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }
    void release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }
    int32_t referenceCount() const { return refs_.load(std::memory_order_relaxed); }

protected:
    virtual ~Object() { magic_ = 0; }
    // Runs the teardown when the last reference goes; the default deletes the object.
    virtual void destroy() { delete this; }

private:
    static constexpr uint32_t kMagic = 0x4C58424Au;  // "LXBJ"
    volatile uint32_t magic_ = kMagic;  // cleared by the destructor
    const ObjectKind kind_;
    std::atomic<int32_t> refs_{1};
};

// Holds one reference for its lifetime.
template <typename T>
class Ref {
public:
    Ref() = default;
    static Ref adopt(T* object) { Ref r; r.object_ = object; return r; }
    static Ref retain(T* object) {
        if (object != nullptr) object->retain();
        return adopt(object);
    }
    Ref(const Ref& other) : object_(other.object_) { if (object_) object_->retain(); }
    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref other) noexcept { std::swap(object_, other.object_); return *this; }
    ~Ref() { if (object_) object_->release(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    T* leak() { return std::exchange(object_, nullptr); }

private:
    T* object_ = nullptr;
};

// The object behind a handle, when it is a live library object whose kind T accepts; null otherwise.
template <typename T>
T* handleCast(void* handle) {
    ObjectKind kind;
    if (handle == nullptr || !Object::tagOf(handle, &kind) || !T::acceptsKind(kind)) return nullptr;
    return static_cast<T*>(static_cast<Object*>(handle));
}

// A reference to the object behind a handle for the length of a call.
template <typename T>
Ref<T> handleRef(void* handle) {
    return Ref<T>::retain(handleCast<T>(handle));
}

}  // namespace lumvex

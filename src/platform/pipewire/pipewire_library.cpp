/*
 * Opens libpipewire on the first request, fills the table of function pointers by symbol name and
 * runs pw_init, so callers reach PipeWire through the table alone. get() keeps the outcome of
 * load() in a function-local static: a failure is remembered like a success and is not tried again
 * in the same process. load() ends at the first stage that fails and leaves a readable reason,
 * which get() copies out to each caller that asks for one.
 */
#include "platform/pipewire/pipewire_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace lumvex::platform::pipewire {
namespace {

// reasonOfLoadFailure compares the loader's message with this same string, so the name opened and
// the name looked for cannot drift apart.
constexpr const char* kLibraryName = "libpipewire-0.3.so.0";

// ok is set only after every symbol was found and pw_init has run. Until then the table may hold
// null pointers, so get() hands it out only when ok is true.
struct Loaded {
    PipeWireLibrary library{};
    bool ok = false;
    std::string why;
};

Loaded load() {
    Loaded loaded;
    // The library stays loaded for the process: its threads and objects may outlive any owner here.
    void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        loaded.why = PipeWireLibrary::reasonOfLoadFailure(dlerror());
        return loaded;
    }
    PipeWireLibrary& l = loaded.library;
    bool complete = true;
    // The cast takes its type from the slot, so the compiler cannot notice a name that belongs to
    // another slot: the two must be matched by hand. Lookups go on after a miss, but only the
    // first missing name is kept as the reason.
    auto find = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
        if (slot == nullptr && complete) {
            complete = false;
            loaded.why = std::string("libpipewire lacks ") + name;
        }
    };
    find(l.init, "pw_init");
    find(l.get_library_version, "pw_get_library_version");
    find(l.thread_loop_new, "pw_thread_loop_new");
    find(l.thread_loop_destroy, "pw_thread_loop_destroy");
    find(l.thread_loop_start, "pw_thread_loop_start");
    find(l.thread_loop_stop, "pw_thread_loop_stop");
    find(l.thread_loop_lock, "pw_thread_loop_lock");
    find(l.thread_loop_unlock, "pw_thread_loop_unlock");
    find(l.thread_loop_signal, "pw_thread_loop_signal");
    find(l.thread_loop_timed_wait_full, "pw_thread_loop_timed_wait_full");
    find(l.thread_loop_get_time, "pw_thread_loop_get_time");
    find(l.thread_loop_get_loop, "pw_thread_loop_get_loop");
    find(l.thread_loop_in_thread, "pw_thread_loop_in_thread");
    find(l.context_new, "pw_context_new");
    find(l.context_destroy, "pw_context_destroy");
    find(l.context_connect, "pw_context_connect");
    find(l.context_connect_fd, "pw_context_connect_fd");
    find(l.core_disconnect, "pw_core_disconnect");
    find(l.proxy_add_listener, "pw_proxy_add_listener");
    find(l.proxy_destroy, "pw_proxy_destroy");
    find(l.proxy_get_bound_id, "pw_proxy_get_bound_id");
    find(l.properties_new, "pw_properties_new");
    find(l.properties_set, "pw_properties_set");
    find(l.properties_setf, "pw_properties_setf");
    find(l.stream_new, "pw_stream_new");
    find(l.stream_destroy, "pw_stream_destroy");
    find(l.stream_add_listener, "pw_stream_add_listener");
    find(l.stream_connect, "pw_stream_connect");
    find(l.stream_disconnect, "pw_stream_disconnect");
    find(l.stream_get_node_id, "pw_stream_get_node_id");
    find(l.stream_dequeue_buffer, "pw_stream_dequeue_buffer");
    find(l.stream_queue_buffer, "pw_stream_queue_buffer");
    find(l.stream_update_params, "pw_stream_update_params");
    find(l.stream_get_time_n, "pw_stream_get_time_n");
    find(l.stream_state_as_string, "pw_stream_state_as_string");
    find(l.stream_get_state, "pw_stream_get_state");
    if (!complete) return loaded;
    // Runs before the table is handed out, so no caller can make a PipeWire call ahead of it.
    l.init(nullptr, nullptr);
    loaded.ok = true;
    return loaded;
}

}  // namespace

std::string PipeWireLibrary::reasonOfLoadFailure(const char* loaderError) {
    // The loader's message names the file it could not open and ends with the system's text of the
    // error: ENOENT's for libpipewire itself means that no file of that name is anywhere it looked
    // (in the process's language, as the loader's message is). A dependency of libpipewire that is
    // missing names that dependency instead.
    const std::string text = loaderError != nullptr ? loaderError : "";
    const std::string name = std::string(kLibraryName) + ": ";
    const std::string notFound = std::strerror(ENOENT);
    // The length test comes first because the subtraction would wrap around for a message shorter
    // than the system's text.
    const bool endsNotFound = text.size() >= notFound.size() &&
                              text.compare(text.size() - notFound.size(), notFound.size(), notFound) == 0;
    // rfind from position 0 tests the start only. "libpipewire-0.3.so.0: cannot open shared object
    // file: No such file or directory" passes both tests; the same ending after another library's
    // name fails the first and is reported whole. A null or empty message counts as not installed.
    if (text.empty() || (text.rfind(name, 0) == 0 && endsNotFound)) return "libpipewire not installed";
    return "libpipewire could not be loaded: " + text;
}

const PipeWireLibrary* PipeWireLibrary::get(std::string* why) {
    // Concurrent first callers wait here for one load, and the table's address stays valid for the
    // rest of the process.
    static const Loaded loaded = load();
    if (!loaded.ok) {
        if (why != nullptr) *why = loaded.why;
        return nullptr;
    }
    return &loaded.library;
}

}  // namespace lumvex::platform::pipewire

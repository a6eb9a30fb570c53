/*
 * Opens libdbus-1 at run time and fills a table of its functions, so that callers reach D-Bus
 * through pointers rather than linked symbols. The work is done inside the first call to get, and
 * its outcome, a complete table or the reason there is none, serves later calls too. A table is
 * handed out only once each lookup has succeeded and libdbus's thread support has been set up.
 */
#include "platform/pipewire/session_bus_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace lumvex::platform::pipewire {
namespace {

// ok stays false until load reaches its end, so an early return reads as failure; library may then
// be partly filled.
struct Loaded {
    SessionBusLibrary library{};
    bool ok = false;
    std::string why;
};

Loaded load() {
    Loaded loaded;
    // Stays loaded for the process, like libpipewire.
    void* handle = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        loaded.why = "libdbus-1 not installed";
        return loaded;
    }
    SessionBusLibrary& l = loaded.library;
    bool complete = true;
    // The slot's declared type supplies the cast, so a slot paired with the wrong name still
    // compiles. Only the first missing name is kept: without dbus_error_init and
    // dbus_message_unref, why names dbus_error_init.
    auto find = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
        if (slot == nullptr && complete) {
            complete = false;
            loaded.why = std::string("libdbus-1 lacks ") + name;
        }
    };
    find(l.threads_init_default, "dbus_threads_init_default");
    find(l.error_init, "dbus_error_init");
    find(l.error_free, "dbus_error_free");
    find(l.error_is_set, "dbus_error_is_set");
    find(l.connection_open_private, "dbus_connection_open_private");
    find(l.connection_set_exit_on_disconnect, "dbus_connection_set_exit_on_disconnect");
    find(l.connection_close, "dbus_connection_close");
    find(l.connection_unref, "dbus_connection_unref");
    find(l.connection_send, "dbus_connection_send");
    find(l.connection_flush, "dbus_connection_flush");
    find(l.connection_send_with_reply_and_block, "dbus_connection_send_with_reply_and_block");
    find(l.connection_read_write_dispatch, "dbus_connection_read_write_dispatch");
    find(l.connection_add_filter, "dbus_connection_add_filter");
    find(l.connection_remove_filter, "dbus_connection_remove_filter");
    find(l.bus_set_unique_name, "dbus_bus_set_unique_name");
    find(l.bus_get_unique_name, "dbus_bus_get_unique_name");
    find(l.message_new_method_call, "dbus_message_new_method_call");
    find(l.message_unref, "dbus_message_unref");
    find(l.message_is_signal, "dbus_message_is_signal");
    find(l.message_get_path, "dbus_message_get_path");
    find(l.message_set_no_reply, "dbus_message_set_no_reply");
    find(l.message_iter_init, "dbus_message_iter_init");
    find(l.message_iter_init_append, "dbus_message_iter_init_append");
    find(l.message_iter_open_container, "dbus_message_iter_open_container");
    find(l.message_iter_close_container, "dbus_message_iter_close_container");
    find(l.message_iter_append_basic, "dbus_message_iter_append_basic");
    find(l.message_iter_get_arg_type, "dbus_message_iter_get_arg_type");
    find(l.message_iter_get_basic, "dbus_message_iter_get_basic");
    find(l.message_iter_recurse, "dbus_message_iter_recurse");
    // Must come before the call below, which itself goes through the table and could be null.
    if (!complete) return loaded;
    // Connections are used from more than one thread over their life (never two at once).
    l.threads_init_default();
    loaded.ok = true;
    return loaded;
}

}  // namespace

const SessionBusLibrary* SessionBusLibrary::get(std::string* why) {
    // Threads arriving together wait for one load. A failure is kept as well: libdbus-1 installed
    // later is not noticed until the process restarts.
    static const Loaded loaded = load();
    // On success why is left untouched.
    if (!loaded.ok) {
        if (why != nullptr) *why = loaded.why;
        return nullptr;
    }
    return &loaded.library;
}

}  // namespace lumvex::platform::pipewire

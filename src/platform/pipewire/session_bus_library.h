// libdbus-1, loaded at run time like libpipewire: liblumvex does not link it, so that the library
// loads on a machine without it (the camera portal is then missing, which reads as restricted).
// Only the functions the camera portal calls are looked up.
#pragma once

#include <dbus/dbus.h>

#include <string>

namespace lumvex::platform::pipewire {

struct SessionBusLibrary {
    decltype(&::dbus_threads_init_default) threads_init_default;
    decltype(&::dbus_error_init) error_init;
    decltype(&::dbus_error_free) error_free;
    decltype(&::dbus_error_is_set) error_is_set;
    decltype(&::dbus_connection_open_private) connection_open_private;
    decltype(&::dbus_connection_set_exit_on_disconnect) connection_set_exit_on_disconnect;
    decltype(&::dbus_connection_close) connection_close;
    decltype(&::dbus_connection_unref) connection_unref;
    decltype(&::dbus_connection_send) connection_send;
    decltype(&::dbus_connection_flush) connection_flush;
    decltype(&::dbus_connection_send_with_reply_and_block) connection_send_with_reply_and_block;
    decltype(&::dbus_connection_read_write_dispatch) connection_read_write_dispatch;
    decltype(&::dbus_connection_add_filter) connection_add_filter;
    decltype(&::dbus_connection_remove_filter) connection_remove_filter;
    decltype(&::dbus_bus_set_unique_name) bus_set_unique_name;
    decltype(&::dbus_bus_get_unique_name) bus_get_unique_name;
    decltype(&::dbus_message_new_method_call) message_new_method_call;
    decltype(&::dbus_message_unref) message_unref;
    decltype(&::dbus_message_is_signal) message_is_signal;
    decltype(&::dbus_message_get_path) message_get_path;
    decltype(&::dbus_message_set_no_reply) message_set_no_reply;
    decltype(&::dbus_message_iter_init) message_iter_init;
    decltype(&::dbus_message_iter_init_append) message_iter_init_append;
    decltype(&::dbus_message_iter_open_container) message_iter_open_container;
    decltype(&::dbus_message_iter_close_container) message_iter_close_container;
    decltype(&::dbus_message_iter_append_basic) message_iter_append_basic;
    decltype(&::dbus_message_iter_get_arg_type) message_iter_get_arg_type;
    decltype(&::dbus_message_iter_get_basic) message_iter_get_basic;
    decltype(&::dbus_message_iter_recurse) message_iter_recurse;

    // The process's one copy, loaded on first use; null when libdbus-1 cannot be loaded (why says so).
    static const SessionBusLibrary* get(std::string* why);
};

}  // namespace lumvex::platform::pipewire

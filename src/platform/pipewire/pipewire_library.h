// libpipewire, loaded at run time: liblumvex does not link it, so that the library loads and works
// (virtual handset, outputs) on a machine without PipeWire. Only the functions the adapter calls are
// looked up; PipeWire's inline helpers (registry, node and core methods, SPA pods) need no symbol.
#pragma once

#include <pipewire/pipewire.h>

#include <string>

namespace lumvex::platform::pipewire {

struct PipeWireLibrary {
    decltype(&::pw_init) init;
    decltype(&::pw_get_library_version) get_library_version;
    decltype(&::pw_thread_loop_new) thread_loop_new;
    decltype(&::pw_thread_loop_destroy) thread_loop_destroy;
    decltype(&::pw_thread_loop_start) thread_loop_start;
    decltype(&::pw_thread_loop_stop) thread_loop_stop;
    decltype(&::pw_thread_loop_lock) thread_loop_lock;
    decltype(&::pw_thread_loop_unlock) thread_loop_unlock;
    decltype(&::pw_thread_loop_signal) thread_loop_signal;
    decltype(&::pw_thread_loop_timed_wait_full) thread_loop_timed_wait_full;
    decltype(&::pw_thread_loop_get_time) thread_loop_get_time;
    decltype(&::pw_thread_loop_get_loop) thread_loop_get_loop;
    decltype(&::pw_thread_loop_in_thread) thread_loop_in_thread;
    decltype(&::pw_context_new) context_new;
    decltype(&::pw_context_destroy) context_destroy;
    decltype(&::pw_context_connect) context_connect;
    decltype(&::pw_context_connect_fd) context_connect_fd;
    decltype(&::pw_core_disconnect) core_disconnect;
    decltype(&::pw_proxy_add_listener) proxy_add_listener;
    decltype(&::pw_proxy_destroy) proxy_destroy;
    decltype(&::pw_proxy_get_bound_id) proxy_get_bound_id;
    decltype(&::pw_properties_new) properties_new;
    decltype(&::pw_properties_set) properties_set;
    decltype(&::pw_properties_setf) properties_setf;
    decltype(&::pw_stream_new) stream_new;
    decltype(&::pw_stream_destroy) stream_destroy;
    decltype(&::pw_stream_add_listener) stream_add_listener;
    decltype(&::pw_stream_connect) stream_connect;
    decltype(&::pw_stream_disconnect) stream_disconnect;
    decltype(&::pw_stream_get_node_id) stream_get_node_id;
    decltype(&::pw_stream_dequeue_buffer) stream_dequeue_buffer;
    decltype(&::pw_stream_queue_buffer) stream_queue_buffer;
    decltype(&::pw_stream_update_params) stream_update_params;
    decltype(&::pw_stream_get_time_n) stream_get_time_n;
    decltype(&::pw_stream_state_as_string) stream_state_as_string;
    decltype(&::pw_stream_get_state) stream_get_state;

    // The process's one copy, loaded and initialised on first use; null when libpipewire cannot be
    // loaded, with the reason in why.
    static const PipeWireLibrary* get(std::string* why);
    // The reason given for a failed dlopen, from the loader's message (dlerror): "libpipewire not
    // installed" when no such file was found, else "libpipewire could not be loaded: " and the message
    // (a corrupt file, a missing dependency, the wrong architecture).
    static std::string reasonOfLoadFailure(const char* loaderError);
};

}  // namespace lumvex::platform::pipewire

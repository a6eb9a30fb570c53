/*
 * Opens libasound with dlopen and fills a table of function pointers by name, so that callers
 * reach alsa-lib through the table instead of through link-time symbols. The lookup runs once,
 * behind a function-local static, and its result, good or bad, is kept for the life of the
 * process. One missing function is enough for callers to get null, even when the other pointers
 * were found. The reason text travels with the table from the loader to the caller.
 */
#include "platform/alsa/alsa_library.h"

#include <dlfcn.h>

#include <type_traits>

namespace lumvex::platform::alsa {
namespace {

// The outcome of one load attempt: library is handed out only when ok is true, otherwise why holds
// the reason. The braces on library make its pointers start as null.
struct Loaded {
    AlsaLibrary library{};
    bool ok = false;
    std::string why;
};

Loaded load() {
    Loaded loaded;
    // The library stays loaded for the process: plugins it loaded may keep threads of their own.
    void* handle = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        loaded.why = "libasound not installed";
        return loaded;
    }
    AlsaLibrary& l = loaded.library;
    bool complete = true;
    // One lambda serves slots of many function-pointer types. decltype(slot) is a reference, so
    // the reference is stripped to get the type to cast to. The string must name the same function
    // as the slot's declared type, because the cast hides a mismatch from the compiler.
    auto find = [&](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, name));
        // Only the first missing name is kept. If snd_pcm_resume and snd_pcm_status are both
        // absent, why reads "libasound lacks snd_pcm_resume", as that one is looked up earlier.
        if (slot == nullptr && complete) {
            complete = false;
            loaded.why = std::string("libasound lacks ") + name;
        }
    };
    find(l.strerror, "snd_strerror");
    find(l.device_name_hint, "snd_device_name_hint");
    find(l.device_name_get_hint, "snd_device_name_get_hint");
    find(l.device_name_free_hint, "snd_device_name_free_hint");
    find(l.card_get_index, "snd_card_get_index");
    find(l.ctl_open, "snd_ctl_open");
    find(l.ctl_close, "snd_ctl_close");
    find(l.ctl_card_info_malloc, "snd_ctl_card_info_malloc");
    find(l.ctl_card_info_free, "snd_ctl_card_info_free");
    find(l.ctl_card_info, "snd_ctl_card_info");
    find(l.ctl_card_info_get_driver, "snd_ctl_card_info_get_driver");
    find(l.pcm_open, "snd_pcm_open");
    find(l.pcm_close, "snd_pcm_close");
    find(l.pcm_hw_params_malloc, "snd_pcm_hw_params_malloc");
    find(l.pcm_hw_params_free, "snd_pcm_hw_params_free");
    find(l.pcm_hw_params_any, "snd_pcm_hw_params_any");
    find(l.pcm_hw_params_set_rate_resample, "snd_pcm_hw_params_set_rate_resample");
    find(l.pcm_hw_params_set_access, "snd_pcm_hw_params_set_access");
    find(l.pcm_hw_params_test_format, "snd_pcm_hw_params_test_format");
    find(l.pcm_hw_params_set_format, "snd_pcm_hw_params_set_format");
    find(l.pcm_hw_params_get_channels_min, "snd_pcm_hw_params_get_channels_min");
    find(l.pcm_hw_params_set_channels, "snd_pcm_hw_params_set_channels");
    find(l.pcm_hw_params_set_rate_near, "snd_pcm_hw_params_set_rate_near");
    find(l.pcm_hw_params_set_period_size_near, "snd_pcm_hw_params_set_period_size_near");
    find(l.pcm_hw_params_set_buffer_size_near, "snd_pcm_hw_params_set_buffer_size_near");
    find(l.pcm_hw_params_get_period_size, "snd_pcm_hw_params_get_period_size");
    find(l.pcm_hw_params_get_buffer_size, "snd_pcm_hw_params_get_buffer_size");
    find(l.pcm_hw_params, "snd_pcm_hw_params");
    find(l.pcm_sw_params_malloc, "snd_pcm_sw_params_malloc");
    find(l.pcm_sw_params_free, "snd_pcm_sw_params_free");
    find(l.pcm_sw_params_current, "snd_pcm_sw_params_current");
    find(l.pcm_sw_params_set_tstamp_mode, "snd_pcm_sw_params_set_tstamp_mode");
    find(l.pcm_sw_params_set_tstamp_type, "snd_pcm_sw_params_set_tstamp_type");
    find(l.pcm_sw_params_set_avail_min, "snd_pcm_sw_params_set_avail_min");
    find(l.pcm_sw_params, "snd_pcm_sw_params");
    find(l.pcm_prepare, "snd_pcm_prepare");
    find(l.pcm_start, "snd_pcm_start");
    find(l.pcm_drop, "snd_pcm_drop");
    find(l.pcm_resume, "snd_pcm_resume");
    find(l.pcm_state, "snd_pcm_state");
    find(l.pcm_avail_update, "snd_pcm_avail_update");
    find(l.pcm_readi, "snd_pcm_readi");
    find(l.pcm_poll_descriptors_count, "snd_pcm_poll_descriptors_count");
    find(l.pcm_poll_descriptors, "snd_pcm_poll_descriptors");
    find(l.pcm_poll_descriptors_revents, "snd_pcm_poll_descriptors_revents");
    find(l.pcm_status_malloc, "snd_pcm_status_malloc");
    find(l.pcm_status_free, "snd_pcm_status_free");
    find(l.pcm_status, "snd_pcm_status");
    find(l.pcm_status_get_htstamp, "snd_pcm_status_get_htstamp");
    find(l.pcm_status_get_trigger_htstamp, "snd_pcm_status_get_trigger_htstamp");
    find(l.pcm_status_get_delay, "snd_pcm_status_get_delay");
    loaded.ok = complete;
    return loaded;
}

}  // namespace

const AlsaLibrary* AlsaLibrary::get(std::string* why) {
    // The language runs this initialiser once, even when several threads arrive together. A failed
    // load is not tried again, so a libasound installed later is seen only by a new process.
    static const Loaded loaded = load();
    if (!loaded.ok) {
        if (why != nullptr) *why = loaded.why;
        return nullptr;
    }
    return &loaded.library;
}

}  // namespace lumvex::platform::alsa

// libasound, loaded at run time: liblumvex does not link it, so that the library loads and works
// (virtual handset, PipeWire, outputs) on a machine without alsa-lib. Only the functions the
// adapter calls are looked up; alsa-lib's own headers give their types.
#pragma once

#include <alsa/asoundlib.h>

#include <string>

namespace lumvex::platform::alsa {

struct AlsaLibrary {
    decltype(&::snd_strerror) strerror;
    decltype(&::snd_device_name_hint) device_name_hint;
    decltype(&::snd_device_name_get_hint) device_name_get_hint;
    decltype(&::snd_device_name_free_hint) device_name_free_hint;
    decltype(&::snd_card_get_index) card_get_index;
    decltype(&::snd_ctl_open) ctl_open;
    decltype(&::snd_ctl_close) ctl_close;
    decltype(&::snd_ctl_card_info_malloc) ctl_card_info_malloc;
    decltype(&::snd_ctl_card_info_free) ctl_card_info_free;
    decltype(&::snd_ctl_card_info) ctl_card_info;
    decltype(&::snd_ctl_card_info_get_driver) ctl_card_info_get_driver;
    decltype(&::snd_pcm_open) pcm_open;
    decltype(&::snd_pcm_close) pcm_close;
    decltype(&::snd_pcm_hw_params_malloc) pcm_hw_params_malloc;
    decltype(&::snd_pcm_hw_params_free) pcm_hw_params_free;
    decltype(&::snd_pcm_hw_params_any) pcm_hw_params_any;
    decltype(&::snd_pcm_hw_params_set_rate_resample) pcm_hw_params_set_rate_resample;
    decltype(&::snd_pcm_hw_params_set_access) pcm_hw_params_set_access;
    decltype(&::snd_pcm_hw_params_test_format) pcm_hw_params_test_format;
    decltype(&::snd_pcm_hw_params_set_format) pcm_hw_params_set_format;
    decltype(&::snd_pcm_hw_params_get_channels_min) pcm_hw_params_get_channels_min;
    decltype(&::snd_pcm_hw_params_set_channels) pcm_hw_params_set_channels;
    decltype(&::snd_pcm_hw_params_set_rate_near) pcm_hw_params_set_rate_near;
    decltype(&::snd_pcm_hw_params_set_period_size_near) pcm_hw_params_set_period_size_near;
    decltype(&::snd_pcm_hw_params_set_buffer_size_near) pcm_hw_params_set_buffer_size_near;
    decltype(&::snd_pcm_hw_params_get_period_size) pcm_hw_params_get_period_size;
    decltype(&::snd_pcm_hw_params_get_buffer_size) pcm_hw_params_get_buffer_size;
    decltype(&::snd_pcm_hw_params) pcm_hw_params;
    decltype(&::snd_pcm_sw_params_malloc) pcm_sw_params_malloc;
    decltype(&::snd_pcm_sw_params_free) pcm_sw_params_free;
    decltype(&::snd_pcm_sw_params_current) pcm_sw_params_current;
    decltype(&::snd_pcm_sw_params_set_tstamp_mode) pcm_sw_params_set_tstamp_mode;
    decltype(&::snd_pcm_sw_params_set_tstamp_type) pcm_sw_params_set_tstamp_type;
    decltype(&::snd_pcm_sw_params_set_avail_min) pcm_sw_params_set_avail_min;
    decltype(&::snd_pcm_sw_params) pcm_sw_params;
    decltype(&::snd_pcm_prepare) pcm_prepare;
    decltype(&::snd_pcm_start) pcm_start;
    decltype(&::snd_pcm_drop) pcm_drop;
    decltype(&::snd_pcm_resume) pcm_resume;
    decltype(&::snd_pcm_state) pcm_state;
    decltype(&::snd_pcm_avail_update) pcm_avail_update;
    decltype(&::snd_pcm_readi) pcm_readi;
    decltype(&::snd_pcm_poll_descriptors_count) pcm_poll_descriptors_count;
    decltype(&::snd_pcm_poll_descriptors) pcm_poll_descriptors;
    decltype(&::snd_pcm_poll_descriptors_revents) pcm_poll_descriptors_revents;
    decltype(&::snd_pcm_status_malloc) pcm_status_malloc;
    decltype(&::snd_pcm_status_free) pcm_status_free;
    decltype(&::snd_pcm_status) pcm_status;
    decltype(&::snd_pcm_status_get_htstamp) pcm_status_get_htstamp;
    decltype(&::snd_pcm_status_get_trigger_htstamp) pcm_status_get_trigger_htstamp;
    decltype(&::snd_pcm_status_get_delay) pcm_status_get_delay;

    // The process's one copy, loaded on first use; null when libasound cannot be loaded, with the
    // reason in why ("libasound not installed", "libasound lacks snd_...").
    static const AlsaLibrary* get(std::string* why);
};

}  // namespace lumvex::platform::alsa

"""Discovery, identity, lifetime and controls of devices, through the package."""

import gc
import math
import threading
import time

import pytest

import lumvex
from conftest import BACK, BUILTIN_MIC, FRONT, USB_MIC
from lumvex import DeviceFlag, ExposureMode, FlashMode, FocusMode, Position, WhiteBalanceMode, virtual


def test_discovery_lists_the_handsets_devices_in_order():
    cameras = lumvex.cameras()
    assert [(c.id, c.name, c.position) for c in cameras] == [
        (BACK, "Back Camera", Position.BACK), (FRONT, "Front Camera", Position.FRONT)]
    back, front = cameras
    assert isinstance(back.flags, DeviceFlag)
    assert DeviceFlag.CAMERA | DeviceFlag.DEFAULT | DeviceFlag.FLASH | DeviceFlag.TORCH in back.flags
    assert DeviceFlag.FRONT_FACING in front.flags and DeviceFlag.FLASH not in front.flags
    mics = lumvex.microphones()
    assert [(m.id, m.name) for m in mics] == [(BUILTIN_MIC, "Built-In Microphone"), (USB_MIC, "USB Microphone")]
    assert DeviceFlag.MICROPHONE | DeviceFlag.INTERNAL | DeviceFlag.DEFAULT in mics[0].flags
    assert DeviceFlag.EXTERNAL in mics[1].flags and DeviceFlag.CAMERA not in mics[1].flags
    assert all(m.position == Position.UNSPECIFIED for m in mics)
    assert virtual.audio_session_state()["play_and_record"]


def test_choosing_one_device_closes_the_others():
    assert lumvex.camera().id == BACK  # the default camera
    assert lumvex.microphone().id == BUILTIN_MIC  # the one in the route
    assert lumvex.camera(FRONT).id == FRONT
    with pytest.raises(LookupError, match="virtual.camera.back"):
        lumvex.camera("no.such.camera")
    virtual.reset(virtual.Content.EMPTY)
    assert lumvex.cameras() == [] and lumvex.microphones() == []
    with pytest.raises(LookupError):
        lumvex.camera()


def test_a_closed_device_refuses_every_call_and_closes_once():
    camera = lumvex.camera(BACK)
    camera.close()
    camera.close()
    assert camera.closed and not camera.running
    for call in (lambda: camera.flags, lambda: camera.zoom, lambda: camera.stream(),
                 lambda: camera.photo(), lambda: camera.start(print)):
        with pytest.raises(lumvex.DeviceClosedError):
            call()
    camera.stop()  # stopping a closed device is harmless
    with lumvex.microphone() as mic:
        pass
    with pytest.raises(lumvex.DeviceClosedError):
        mic.record(0.1)


def test_a_collected_camera_stops_streaming():
    count = []
    camera = lumvex.camera(BACK)
    camera.start(lambda frame: count.append(frame.index))
    deadline = time.monotonic() + 5
    while not count and time.monotonic() < deadline:
        time.sleep(0.01)
    assert count
    del camera
    gc.collect()
    produced = virtual.camera_statistics(BACK)["frames_produced"]
    time.sleep(0.2)
    assert virtual.camera_statistics(BACK)["frames_produced"] == produced


def test_calls_racing_a_close_never_meet_a_released_handle():
    camera = lumvex.camera(BACK)
    errors = []

    def hammer():
        try:
            while True:
                camera.zoom = 2.0
                _ = camera.preview_resolution
        except lumvex.DeviceClosedError:
            pass
        except Exception as error:  # anything else is a fault
            errors.append(error)

    threads = [threading.Thread(target=hammer) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.05)
    camera.close()
    for t in threads:
        t.join(5)
    assert not errors


# ---- controls -------------------------------------------------------------------------------

def test_ranges_of_the_active_format(back_camera):
    assert back_camera.iso_range == (32.0, 3072.0)
    assert back_camera.zoom_range == (1.0, 16.0)
    assert back_camera.exposure_bias_range == (-8.0, 8.0)
    low, high = back_camera.exposure_duration_range
    assert math.isclose(low, 1 / 75000, rel_tol=1e-3) and high == 1.0
    assert back_camera.field_of_view == (63.0, pytest.approx(63.0 * 1080 / 1920))
    assert back_camera.preview_resolution == (1920, 1080)
    assert back_camera.frame_rate == 30


@pytest.mark.parametrize("name, value, state_key, state_value", [
    ("zoom", 2.5, "video_zoom_factor", 2.5),
    ("exposure_bias", -1.5, "exposure_target_bias", -1.5),
    ("torch", True, "torch_mode", 1),
    ("focus_mode", FocusMode.LOCKED, "focus_mode", 0),
    ("white_balance_mode", WhiteBalanceMode.LOCKED, "white_balance_mode", 0),
    ("exposure_mode", ExposureMode.LOCKED, "exposure_mode", 0),
    ("frame_rate", 60, None, None),
    ("preview_resolution", (1280, 720), "active_format", 2),
    ("flash_mode", FlashMode.AUTO, None, None),
])
def test_a_setting_reaches_the_device_and_reads_back(back_camera, name, value, state_key, state_value):
    setattr(back_camera, name, value)
    assert getattr(back_camera, name) == value
    if state_key is not None:
        assert virtual.camera_state(BACK)[state_key] == pytest.approx(state_value)


def test_photo_resolution_and_custom_exposure(back_camera):
    back_camera.photo_resolution = (4032, 2268)
    assert back_camera.photo_resolution == (4032, 2268)
    assert back_camera.preview_resolution == (1920, 1080)
    back_camera.set_exposure(1 / 100, 400)
    assert back_camera.exposure_mode == ExposureMode.MANUAL
    state = virtual.camera_state(BACK)
    assert state["iso"] == 400 and state["exposure_duration"] == pytest.approx(0.01)


def test_points_of_interest_are_given_with_y_up(back_camera):
    back_camera.set_exposure_point(0.25, 0.75)
    back_camera.set_focus_point(0.5, 0.2)
    state = virtual.camera_state(BACK)
    assert (state["exposure_point_x"], state["exposure_point_y"]) == pytest.approx((0.25, 0.25))
    assert (state["focus_point_x"], state["focus_point_y"]) == pytest.approx((0.5, 0.8))


def test_a_value_the_device_cannot_take_is_left_unchanged(back_camera):
    back_camera.zoom = 100.0  # beyond the format's 16
    assert back_camera.zoom == 1.0


def test_stabilisation_exists_only_while_running(back_camera):
    back_camera.video_stabilization = lumvex.VideoStabilizationMode.STANDARD
    assert back_camera.video_stabilization == lumvex.VideoStabilizationMode.OFF
    with back_camera.stream():
        back_camera.video_stabilization = lumvex.VideoStabilizationMode.STANDARD
        assert back_camera.video_stabilization == lumvex.VideoStabilizationMode.STANDARD
    assert back_camera.video_stabilization == lumvex.VideoStabilizationMode.OFF


@pytest.mark.parametrize("name, value, error", [
    ("frame_rate", "30", TypeError),
    ("frame_rate", 2 ** 32 + 30, ValueError),  # would wrap to 30 in a C int
    ("frame_rate", 0, ValueError),
    ("frame_rate", True, TypeError),
    ("preview_resolution", (640,), TypeError),
    ("preview_resolution", (640, -480), ValueError),
    ("zoom", float("nan"), ValueError),
    ("zoom", "2", TypeError),
    ("exposure_bias", float("inf"), ValueError),
    ("exposure_mode", 7, ValueError),
    ("exposure_mode", ExposureMode.MANUAL, ValueError),
    ("focus_mode", 5, ValueError),
    ("white_balance_mode", -1, ValueError),
    ("flash_mode", 3, ValueError),
    ("torch", 1, TypeError),
    ("video_stabilization", 9, ValueError),
])
def test_bad_values_are_refused_before_the_device_sees_them(back_camera, name, value, error):
    before = virtual.camera_state(BACK)
    locks = before["configuration_lock_count"]
    with pytest.raises(error):
        setattr(back_camera, name, value)
    after = virtual.camera_state(BACK)
    assert after == before and after["configuration_lock_count"] == locks


@pytest.mark.parametrize("name, value, error", [
    ("sample_rate", 0, ValueError),
    ("sample_rate", 384001, ValueError),
    ("sample_rate", 16000.0, TypeError),
    ("channels", 33, ValueError),
    ("channels", 0, ValueError),
    ("echo_cancellation", 1, TypeError),
])
def test_bad_microphone_settings_are_refused(builtin_mic, name, value, error):
    before = getattr(builtin_mic, name)
    with pytest.raises(error):
        setattr(builtin_mic, name, value)
    assert getattr(builtin_mic, name) == before


def test_microphone_settings_after_discovery_and_set(builtin_mic):
    assert (builtin_mic.sample_rate, builtin_mic.channels, builtin_mic.echo_cancellation) == (44100, 1, False)
    builtin_mic.sample_rate, builtin_mic.channels, builtin_mic.echo_cancellation = 16000, 2, True
    assert (builtin_mic.sample_rate, builtin_mic.channels, builtin_mic.echo_cancellation) == (16000, 2, True)


# ---- disconnection ----------------------------------------------------------------------------

def test_a_disconnection_calls_back_and_ends_the_stream(back_camera, caplog):
    seen = []
    back_camera.on_disconnect = lambda device: seen.append(device)
    with back_camera.stream(640, 480) as frames:
        next(frames)
        threading.Timer(0.1, virtual.remove_camera, (BACK,)).start()
        rest = list(frames)  # ends, rather than waiting for frames that will not come
    assert seen == [back_camera] and back_camera.disconnected
    assert len(rest) < 30


def test_an_exception_in_the_disconnect_callback_is_reported(back_camera, caplog):
    def fail(device):
        raise RuntimeError("disconnect went wrong")
    back_camera.on_disconnect = fail
    virtual.post_disconnection(BACK)
    assert back_camera.handler_errors == 1
    assert isinstance(back_camera.last_handler_error, RuntimeError)
    assert any("disconnect went wrong" in (r.exc_text or "") or r.exc_info for r in caplog.records)
    with pytest.raises(TypeError):
        back_camera.on_disconnect = 5


def test_formats_are_listed_and_one_is_chosen_exactly(back_camera):
    formats = back_camera.formats
    assert [(f.width, f.height, f.still_size) for f in formats[:2]] == [(640, 480, (640, 480)),
                                                                       (640, 480, (4032, 3024))]
    assert formats[2].pixel_format == "420f" and formats[2].frame_rates == ((1.0, 30.0), (1.0, 60.0))
    back_camera.select_format(2, 60)
    assert back_camera.active_format == 2 and back_camera.frame_rate == 60
    with pytest.raises(lumvex.LumvexError, match="outside its frame rates"):
        back_camera.select_format(3, 45)
    with pytest.raises(TypeError):
        back_camera.select_format("2")


def test_controls_are_a_mapping_whose_values_reach_the_device(back_camera):
    controls = back_camera.controls
    assert "Brightness" in controls and controls["Brightness"].type == lumvex.ControlType.INTEGER
    power_line = controls["Power Line Frequency"]
    assert power_line.menu == {0: "Disabled", 1: "50 Hz", 2: "60 Hz"} and power_line.value == 1
    power_line.value = "60 Hz"
    assert power_line.value == 2
    controls["Brightness"].value = 1000          # clamped to the range
    assert controls["Brightness"].value == 64
    assert lumvex.ControlFlag.READ_ONLY in controls["Privacy"].flags
    with pytest.raises(lumvex.LumvexError, match="read-only"):
        controls["Privacy"].value = 1
    controls.by_key(0x009A090D).value = 300     # the zoom control is the zoom factor, in hundredths
    assert back_camera.zoom == pytest.approx(3.0)
    with pytest.raises(ValueError):
        power_line.value = "70 Hz"


def test_a_virtual_camera_can_be_given_controls_of_its_own(back_camera):
    virtual.set_camera_controls(BACK, [
        {"key": 0x00980913, "name": "Gain", "type": lumvex.ControlType.INTEGER, "minimum": 0, "maximum": 100,
         "step": 5, "default": 10},
        {"key": 0x0098091F, "name": "Mode", "type": lumvex.ControlType.MENU, "minimum": 4, "maximum": 5,
         "labels": ["Low", "High"]},
    ])
    controls = back_camera.controls
    assert controls["Gain"].value == 10 and controls["Mode"].menu == {4: "Low", 5: "High"}
    controls["Gain"].value = 13
    assert controls["Gain"].value == 15
    with pytest.raises(LookupError):
        virtual.set_camera_controls(BACK, [{"key": 0x00980900, "name": "Brightness again",
                                            "type": lumvex.ControlType.INTEGER, "minimum": 0, "maximum": 1}])
    virtual.set_camera_controls(BACK, [])
    assert "Gain" not in back_camera.controls

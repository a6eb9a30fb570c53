"""Permissions, the virtual handset's controls and the library's log lines, through the package."""

import logging
import threading
import time

import pytest

import lumvex
from conftest import BACK, BUILTIN_MIC
from lumvex import PermissionStatus, PermissionType, virtual
from lumvex.virtual import Answer, CameraFormat


# ---- permissions -------------------------------------------------------------------------------

@pytest.mark.parametrize("answer, on_another_thread, expected", [
    (Answer.GRANT, True, PermissionStatus.AUTHORIZED),
    (Answer.DENY, True, PermissionStatus.DENIED),
    (Answer.GRANT, False, PermissionStatus.AUTHORIZED),  # answered before the request returns
])
def test_a_blocking_request_returns_the_answer(answer, on_another_thread, expected):
    assert lumvex.check_permission(PermissionType.CAMERA) == PermissionStatus.NOT_DETERMINED
    virtual.set_permission_answer(PermissionType.CAMERA, answer, 20, on_another_thread)
    status = lumvex.request_permission(PermissionType.CAMERA, timeout=5)
    assert status == expected and isinstance(status, PermissionStatus)
    assert lumvex.check_permission(PermissionType.CAMERA) == expected
    assert virtual.permission_request_count(PermissionType.CAMERA) == 1


def test_an_unanswered_request_times_out_and_a_late_answer_is_dropped():
    virtual.set_permission_answer(PermissionType.MICROPHONE, Answer.NEVER)
    started = time.monotonic()
    with pytest.raises(lumvex.TimeoutError):
        lumvex.request_permission(PermissionType.MICROPHONE, timeout=0.2)
    assert 0.2 <= time.monotonic() - started < 1
    virtual.set_permission_answer(PermissionType.MICROPHONE, Answer.GRANT, 200)
    with pytest.raises(TimeoutError):  # the built-in one, too
        lumvex.request_permission(PermissionType.MICROPHONE, timeout=0.05)
    time.sleep(0.3)  # its answer arrives with nobody waiting


def test_an_async_request_calls_back_once_on_another_thread(caplog):
    answers = []
    done = threading.Event()

    def on_answer(status):
        answers.append((status, threading.current_thread() is threading.main_thread()))
        done.set()
        raise RuntimeError("callback failed")  # reported, not lost

    lumvex.request_permission_async(PermissionType.CAMERA, on_answer)
    assert done.wait(5)
    time.sleep(0.05)
    assert answers == [(PermissionStatus.AUTHORIZED, False)]
    assert any(r.exc_info and "callback failed" in str(r.exc_info[1]) for r in caplog.records)


def test_permission_arguments_are_checked():
    for call in (lambda: lumvex.check_permission(3), lambda: lumvex.request_permission(0, 1),
                 lambda: lumvex.request_permission_async(PermissionType.CAMERA, None)):
        with pytest.raises((ValueError, TypeError)):
            call()
    assert virtual.permission_request_count(PermissionType.CAMERA) == 0
    virtual.set_permission_status(PermissionType.MICROPHONE, PermissionStatus.RESTRICTED)
    assert lumvex.check_permission(PermissionType.MICROPHONE) == PermissionStatus.RESTRICTED


# ---- the virtual handset -----------------------------------------------------------------------

def test_the_default_formats_are_listed():
    formats = virtual.camera_formats(BACK)
    assert [(f.width, f.height, f.still_width, f.still_height) for f in formats] == [
        (640, 480, 640, 480), (640, 480, 4032, 3024), (1280, 720, 1280, 720), (1920, 1080, 1920, 1080),
        (1920, 1080, 4032, 2268), (3840, 2160, 3840, 2160)]
    assert formats[2].frame_rates == [(1, 30), (1, 60)] and formats[0].field_of_view == 69


def test_an_added_camera_is_discovered_and_streams_its_format():
    virtual.add_camera("test.cam", "Test Camera", [CameraFormat(320, 240, frame_rates=[(1, 15)]),
                                                   CameraFormat(800, 600, field_of_view=90)],
                       position=lumvex.Position.FRONT, active_format=1, torch=True, intrinsic_matrix=True)
    with lumvex.camera("test.cam") as camera:
        assert camera.name == "Test Camera" and camera.position == lumvex.Position.FRONT
        assert lumvex.DeviceFlag.TORCH in camera.flags and lumvex.DeviceFlag.FLASH not in camera.flags
        assert camera.field_of_view[0] == 90
        with camera.stream() as frames:
            frame = next(frames)
        assert frame.size == (800, 600) and frame.intrinsic_matrix[0, 2] == 400
    with pytest.raises(ValueError, match="test.cam"):
        virtual.add_camera("test.cam", "Again", [CameraFormat(320, 240)])
    with pytest.raises(ValueError):
        virtual.add_camera("other.cam", "No formats", [])
    virtual.remove_camera("test.cam")
    assert [c.id for c in lumvex.cameras()] == [BACK, "virtual.camera.front"]


def test_an_added_microphone_records_at_its_hardware_rate():
    virtual.add_microphone("test.mic", "Test Mic", sample_rate=32000, channels=1, block_frames=256,
                           in_route=True)
    with lumvex.microphone("test.mic") as mic:
        with mic.stream(rate=32000) as blocks:
            block = next(blocks)
            block = next(blocks)
        assert block.frames == 256 and block.sample_rate == 32000
    assert virtual.audio_session_state()["preferred_input"] == "test.mic"
    virtual.set_microphone_in_route("test.mic", False)
    virtual.remove_microphone("test.mic")
    assert "test.mic" not in [m.id for m in lumvex.microphones()]


@pytest.mark.parametrize("call", [
    lambda: virtual.remove_camera("nope"),
    lambda: virtual.post_disconnection("nope"),
    lambda: virtual.camera_state("nope"),
    lambda: virtual.camera_statistics("nope"),
    lambda: virtual.camera_formats("nope"),
    lambda: virtual.end_session("nope"),
    lambda: virtual.set_exif("nope", virtual.Exif.NONE),
    lambda: virtual.remove_microphone("nope"),
    lambda: virtual.inject_failure("nope", virtual.Failure.ENGINE_START),
])
def test_an_unknown_device_is_a_lookup_error(call):
    with pytest.raises(LookupError, match="nope"):
        call()


@pytest.mark.parametrize("call, error", [
    (lambda: virtual.set_pixel_format(BACK, "YUYV"), ValueError),
    (lambda: virtual.set_photo_delay(BACK, -1), ValueError),
    (lambda: virtual.set_exif(BACK, 9), ValueError),
    (lambda: virtual.reset(5), ValueError),
    (lambda: virtual.set_camera_state(BACK, no_such_field=1), TypeError),
    (lambda: virtual.remove_camera(None), TypeError),
    (lambda: virtual.set_permission_answer(PermissionType.CAMERA, 7), ValueError),
])
def test_bad_handset_arguments_are_refused(call, error):
    with pytest.raises(error):
        call()


def test_a_failure_of_the_other_kind_of_device_is_refused():
    with pytest.raises(LookupError, match="other kind"):
        virtual.inject_failure(BACK, virtual.Failure.ENGINE_START)
    with pytest.raises(LookupError):
        virtual.inject_failure(BUILTIN_MIC, virtual.Failure.DEVICE_INPUT)


def test_the_empty_handset_and_back():
    virtual.reset(virtual.Content.EMPTY)
    assert lumvex.cameras() == []
    virtual.reset()
    assert len(lumvex.cameras()) == 2


# ---- log lines -----------------------------------------------------------------------------------

def test_log_lines_reach_the_lumvex_logger_at_their_level(back_camera, caplog):
    back_camera.preview_resolution = (1280, 720)
    progress = [r for r in caplog.records if r.getMessage().startswith("Lumvex: ")]
    assert progress and all(r.levelno == logging.INFO for r in progress)
    with virtual.failure(BACK, virtual.Failure.DEVICE_INPUT):
        with pytest.raises(lumvex.StartError):
            back_camera.start(lambda frame: None)
    failures = [r for r in caplog.records if r.getMessage().startswith("Lumvex Error: ")]
    assert failures and all(r.levelno == logging.ERROR and r.name == "lumvex" for r in failures)


def test_lines_logged_on_other_threads_are_not_taken_for_a_calls_failure(back_camera):
    stop = threading.Event()
    failed = []

    def chatter():  # a microphone failing to start, over and over, on another thread
        with lumvex.microphone(BUILTIN_MIC) as mic:
            while not stop.is_set():
                try:
                    mic.record(0.01)
                except lumvex.StartError as error:
                    failed.append(error.log_line)

    with virtual.failure(BUILTIN_MIC, virtual.Failure.ENGINE_START):
        thread = threading.Thread(target=chatter)
        thread.start()
        try:
            while not failed:
                time.sleep(0.01)
            with virtual.failure(BACK, virtual.Failure.SESSION_PREVIEW_OUTPUT):
                for _ in range(5):
                    with pytest.raises(lumvex.StartError) as raised:
                        back_camera.stream()
                    assert "CameraDevice virtual.camera.back" in raised.value.log_line
        finally:
            stop.set()
            thread.join(10)
    assert all("AudioDevice virtual.mic.builtin" in line for line in failed)

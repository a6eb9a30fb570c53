"""Device-change notices through the package: the iterator and the callback."""

import threading

import pytest

import lumvex
from conftest import BACK, FRONT, BUILTIN_MIC
from lumvex import DeviceChange, virtual
from lumvex.virtual import CameraFormat


@pytest.fixture(autouse=True)
def no_handler_after():
    yield
    lumvex.set_device_change_callback(None)


def _marker(changes, expected):
    """The changes told before a marker camera's addition, which tells one CAMERAS change after
    every earlier one: reading one more than expected must end on it, else something extra came."""
    virtual.add_camera("test.marker", "Marker", [CameraFormat(320, 240)])
    told = [next(changes) for _ in range(len(expected) + 1)]
    virtual.remove_camera("test.marker")
    assert next(changes) == DeviceChange.CAMERAS
    assert told[-1] == DeviceChange.CAMERAS
    return told[:-1]


@pytest.mark.parametrize("act, expected", [
    (lambda: virtual.add_camera("test.cam", "Test", [CameraFormat(320, 240)]), [DeviceChange.CAMERAS]),
    (lambda: virtual.remove_camera(BACK), [DeviceChange.CAMERAS, DeviceChange.DEFAULT_CAMERA]),
    (lambda: virtual.set_default_camera(FRONT), [DeviceChange.DEFAULT_CAMERA]),
    (lambda: virtual.remove_microphone(BUILTIN_MIC), [DeviceChange.MICROPHONES, DeviceChange.DEFAULT_MICROPHONE]),
])
def test_the_iterator_tells_each_change_once_in_order(act, expected):
    with lumvex.watch_device_changes(timeout=5) as changes:
        act()
        assert _marker(changes, expected) == expected
        assert all(isinstance(c, DeviceChange) for c in expected)


def test_the_callback_runs_on_the_change_thread_and_not_after_clearing():
    seen = []
    done = threading.Event()

    def callback(change):
        seen.append((change, threading.current_thread() is not threading.main_thread()))
        done.set()

    lumvex.set_device_change_callback(callback)
    virtual.set_default_camera(FRONT)
    assert done.wait(5)
    lumvex.set_device_change_callback(None)
    virtual.set_default_camera(BACK)
    with lumvex.watch_device_changes(timeout=5) as changes:
        assert _marker(changes, []) == []
    assert seen == [(DeviceChange.DEFAULT_CAMERA, True)]


def test_a_failing_callback_is_logged_and_the_next_change_still_comes(caplog):
    calls = []
    second = threading.Event()

    def callback(change):
        calls.append(change)
        if len(calls) == 1:
            raise RuntimeError("host bug")
        second.set()

    lumvex.set_device_change_callback(callback)
    virtual.set_default_camera(FRONT)
    virtual.set_default_camera(BACK)
    assert second.wait(5)
    assert calls == [DeviceChange.DEFAULT_CAMERA, DeviceChange.DEFAULT_CAMERA]
    assert any("device change callback failed" in r.getMessage() for r in caplog.records)


def test_a_callback_that_is_not_callable_is_refused():
    with pytest.raises(TypeError):
        lumvex.set_device_change_callback(42)

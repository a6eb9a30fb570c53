"""Discovery of cameras and microphones; the device classes live in _device, _camera and
_microphone and are re-exported here."""

from __future__ import annotations

from ctypes import byref, c_int32, c_void_p

from . import native
from ._bridge import captured_lines, last_error
from ._camera import Camera
from ._device import Device, Stream, StreamStatistics, close_all, int32, positive
from ._errors import LumvexError
from ._microphone import AudioBlock, Microphone, Recording
from .enums import DeviceFlag

__all__ = ["AudioBlock", "Camera", "Device", "Microphone", "Recording", "Stream", "StreamStatistics",
           "camera", "cameras", "close_all", "configure_audio_session", "int32", "microphone", "microphones",
           "positive"]


def _discover(function, make):
    count = c_int32(0)
    for _ in range(8):  # devices may come and go between the count and the listing
        with captured_lines() as lines:
            status = function(None, 0, byref(count))
        if status != native.LXStatusOk:
            raise LumvexError("discovery failed", last_error(lines))
        capacity = count.value + 4
        handles = (c_void_p * capacity)()
        with captured_lines() as lines:
            status = function(handles, capacity, byref(count))
        if status == native.LXStatusOk:
            return [make(handles[i]) for i in range(count.value)]
    raise LumvexError("discovery failed: the device list kept changing", last_error(lines))


def cameras() -> list[Camera]:
    """Every camera, in the platform's order; each one is the caller's to close."""
    return _discover(native.lib().LXGetCameraDevices, Camera)


def configure_audio_session() -> None:
    """Puts the shared audio session into play-and-record (microphones() does it first)."""
    native.lib().LXConfigureAudioSession()


def microphones(configure_session: bool = True) -> list[Microphone]:
    """Every audio input, in the platform's order; each one is the caller's to close. Configures
    the shared audio session first unless configure_session is False."""
    if configure_session:
        configure_audio_session()
    return _discover(native.lib().LXGetAudioDevices, Microphone)


def _pick(devices, id, kind):
    chosen = None
    if id is None:
        chosen = next((d for d in devices if DeviceFlag.DEFAULT in d.flags), devices[0] if devices else None)
    else:
        chosen = next((d for d in devices if d.id == id), None)
    for device in devices:
        if device is not chosen:
            device.close()
    if chosen is None:
        names = ", ".join(d.id for d in devices) or "none"
        raise LookupError(f"no {kind} {id!r} (there are: {names})" if id is not None else f"no {kind} at all")
    return chosen


def camera(id: str | None = None) -> Camera:
    """The camera with this identifier, or the default camera (else the first one)."""
    return _pick(cameras(), id, "camera")


def microphone(id: str | None = None) -> Microphone:
    """The microphone with this identifier, or the one in the current route (else the first)."""
    return _pick(microphones(), id, "microphone")

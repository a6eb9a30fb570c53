"""Cameras: controls, frames and photos."""

from __future__ import annotations

import threading
import time
import dataclasses
from collections.abc import Mapping
from ctypes import byref, c_float, c_int32, c_int64

from . import _bridge, native
from ._bridge import captured_lines, last_error
from ._device import Device, Stream, _CallbackSink, _NullSink, _Owner, _StreamSink, in_own_handler, positive
from ._errors import LumvexError, TimeoutError
from .enums import (ControlFlag, ControlType, DeviceFlag, ExposureMode, FlashMode, FocusMode, Position, VideoStabilizationMode,
                    WhiteBalanceMode, coerce)
from .images import BorrowedSlot, Frame, Slot, borrow_image, copy_image, end_loan, finite


def _frame_item(metadata: bool):
    def build(handle, slot, index, owner):
        return Frame(slot, copy_image(native.lib(), handle, slot, metadata), owner, index)
    return build


def _borrowed_item(metadata: bool):
    def build(handle, slot, index, owner):
        return Frame(slot, borrow_image(native.lib(), handle, slot, metadata), owner, index)
    return build


class _BorrowingSink(_CallbackSink):
    """Lends each frame to the callback, with no copy, for the length of the call."""

    def __init__(self, owner: _Owner, callback, metadata: bool):
        super().__init__(owner, callback, _borrowed_item(metadata), BorrowedSlot)
        self.warned = False

    def deliver(self, handle) -> None:
        try:
            super().deliver(handle)
        finally:
            if end_loan(self.slot) and not self.warned:
                self.warned = True
                _bridge.logger.warning(
                    "the callback of %s kept a view of a borrowed frame after it returned; that memory is "
                    "the camera's own and is reused (keep frames with frame.copy())", self.owner.description)


class _PhotoSink:
    """Receives every photo of a camera on the photo thread: copies it, releases the image, and
    hands it to the oldest waiting request made before it was taken. A photo nobody waits for (its
    request timed out) is dropped."""

    def __init__(self, owner: _Owner):
        self.owner = owner
        self.arrived = threading.Condition()
        self.waiting: list = []  # [requested_ns, photo or None], in request order

    def deliver(self, handle) -> None:
        L = native.lib()
        try:
            slot = Slot()
            info = copy_image(L, handle, slot, True)
        finally:
            L.LXReleaseMediaDevice(handle)  # the photo was handed to us
        photo = Frame(slot, info)
        with self.arrived:
            for waiter in self.waiting:
                if waiter[1] is None and (info.timestamp == 0 or info.timestamp >= waiter[0]):
                    waiter[1] = photo
                    self.arrived.notify_all()
                    break

    def end(self) -> None:
        pass

    def describe(self) -> str:
        return f"photo handler of {self.owner.description}"


@dataclasses.dataclass(frozen=True)
class Format:
    """One format as the platform reports it (Camera.formats); choose it with Camera.select_format."""
    index: int
    width: int
    height: int
    pixel_format: str                         # the camera's own, before conversion: "NV12", "MJPG"...
    still_size: tuple[int, int]
    frame_rates: tuple[tuple[float, float], ...]  # (min, max) ranges


class Control:
    """One control a camera reports (Camera.controls). ``value`` reads the device each time and
    sets it by the library's rule (integers clamped to the range and rounded to the step, menus
    to one of their items; LumvexError when the camera refuses)."""

    def __init__(self, camera: "Camera", raw):
        self._camera = camera
        self.key: int = raw.key
        self.name: str = raw.name.decode("utf-8", "replace")
        try:
            self.type = ControlType(raw.type)
        except ValueError:
            self.type = raw.type
        self.minimum: int = raw.minimum
        self.maximum: int = raw.maximum
        self.step: int = raw.step
        self.default: int = raw.defaultValue
        self.flags = ControlFlag(raw.flags & 0xF)
        self.menu: dict[int, str] = camera._menu(raw.key, raw.menuItemCount) if raw.menuItemCount > 0 else {}

    @property
    def value(self) -> int:
        value = c_int64()
        status = self._camera._call(native.lib().LXCameraDeviceGetControlValue, self.key, byref(value))
        if status != native.LXStatusOk:
            raise LumvexError(f"{self._camera._owner.description} has no control {self.name!r}")
        return value.value

    @value.setter
    def value(self, value) -> None:
        if isinstance(value, str) and self.menu:
            matches = [index for index, label in self.menu.items() if label.lower() == value.lower()]
            if not matches:
                raise ValueError(f"{value!r} is not an item of {self.name!r}: {list(self.menu.values())}")
            value = matches[0]
        if isinstance(value, bool):
            value = int(value)
        if not isinstance(value, int):
            raise TypeError(f"the value of {self.name!r} is an int (or a menu item's label)")
        with captured_lines() as lines:
            status = self._camera._call(native.lib().LXCameraDeviceSetControlValue, self.key, value)
        if status != native.LXStatusOk:
            raise LumvexError(f"{self._camera._owner.description} refused {self.name!r} = {value}", last_error(lines))

    def __repr__(self) -> str:
        return f"<Control {self.name!r} key=0x{self.key:08x} {getattr(self.type, 'name', self.type)}>"


class Controls(Mapping):
    """The camera's controls by name, as listed when read (Camera.controls)."""

    def __init__(self, controls: list[Control]):
        self._by_name = {c.name: c for c in controls}

    def __getitem__(self, name: str) -> Control:
        return self._by_name[name]

    def __iter__(self):
        return iter(self._by_name)

    def __len__(self) -> int:
        return len(self._by_name)

    def by_key(self, key: int) -> Control:
        for control in self._by_name.values():
            if control.key == key:
                return control
        raise KeyError(key)


class Camera(Device):
    """A camera. Controls are properties; settings the device cannot take are left unchanged by
    the device (read the property back to see what it took)."""

    _kind = "camera"

    @property
    def position(self) -> Position:
        return Position.FRONT if DeviceFlag.FRONT_FACING in self.flags else Position.BACK

    # ---- streaming
    def start(self, callback, *, borrow: bool = False, metadata: bool = True) -> None:
        """Streams frames into callback(frame), on the camera's delivery thread. The frame's memory
        is reused for the next frame once the callback returns (keep one with frame.copy()). An
        exception in the callback is logged and counted (handler_errors); frames keep coming.

        borrow=True lends the callback the library's own frame, with no copy (the cheapest way to
        work on every frame): its planes are valid only until the callback returns, after which the
        frame raises LumvexError on every access. Views must not be kept past the call (a kept one is
        reported once in the log, and reading it then reads memory the camera reuses or has
        unmapped); call frame.copy() inside the callback to keep a frame. metadata=False skips the
        Exif and intrinsic values per frame."""
        if not callable(callback):
            raise TypeError("callback must be callable")
        if borrow is not False and borrow is not True:
            raise TypeError("borrow must be a bool")
        if borrow:
            self._start(_BorrowingSink(self._owner, callback, bool(metadata)))
        else:
            self._start(_CallbackSink(self._owner, callback, _frame_item(bool(metadata)), Slot))

    def stream(self, width: int | None = None, height: int | None = None, fps: int | None = None, *,
               queue: int = 1, timeout: float | None = 5.0, metadata: bool = True) -> Stream:
        """Starts the camera and returns a Stream of frames (use it in a ``with`` block, which stops
        the camera at its end). width and height choose the nearest preview format, fps the nearest
        frame rate. queue frames wait for the loop at most: when the loop is slower, the oldest
        waiting frame is dropped. metadata=False skips the Exif and intrinsic values per frame."""
        if (width is None) != (height is None):
            raise ValueError("give both width and height, or neither")
        stream = Stream(self, positive(queue, "queue"), timeout, Slot)
        if width is not None:
            self.preview_resolution = (width, height)
        if fps is not None:
            self.frame_rate = fps
        self._start(_StreamSink(self._owner, stream._handoff, _frame_item(bool(metadata)), stream))
        return stream

    # ---- photos
    def photo(self, timeout: float = 5.0, flash: FlashMode | int | None = None) -> Frame:
        """Takes one photo and returns it (a Frame of its own, with exif and intrinsic_matrix). A
        camera that is not streaming is started for the photo and stopped afterwards."""
        timeout = finite(timeout, "timeout")
        owner = self._owner
        if in_own_handler(owner):
            # photos are delivered under the camera's lock, which its frame callback holds
            raise LumvexError("photo() cannot wait inside the camera's own frame callback")
        if flash is not None:
            self.flash_mode = flash
        if owner.photo_token is None:
            owner.photo_sink = _PhotoSink(owner)
            owner.photo_token = _bridge.register(owner.photo_sink)
        sink = owner.photo_sink
        temporary = not self.running
        if temporary:
            self._start(_NullSink())
        waiter = [0, None]
        try:
            with sink.arrived:
                waiter[0] = time.monotonic_ns()
                sink.waiting.append(waiter)
            self._call(native.lib().LXCameraDeviceCapturePhoto, _bridge.SAMPLE, owner.photo_token)
            deadline = time.monotonic() + timeout
            with sink.arrived:
                while waiter[1] is None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        raise TimeoutError(f"no photo from {owner.description} in {timeout:g} s")
                    sink.arrived.wait(left)
                return waiter[1]
        finally:
            with sink.arrived:
                sink.waiting.remove(waiter)
            if temporary:
                self.stop()

    # ---- everything the camera offers
    @property
    def formats(self) -> list[Format]:
        """Every format the platform lists, in its order (the index select_format takes)."""
        L = native.lib()
        count = c_int32()
        self._call(L.LXCameraDeviceGetFormats, None, 0, byref(count))
        raw = (native.LXCameraFormat * max(count.value, 1))()
        self._call(L.LXCameraDeviceGetFormats, raw, count.value, byref(count))
        formats = []
        for i in range(min(count.value, len(raw))):
            f = raw[i]
            ranges = tuple((f.minFrameRate[r], f.maxFrameRate[r]) for r in range(f.frameRateRangeCount))
            formats.append(Format(i, f.width, f.height, f.pixelFormat.decode("ascii", "replace"),
                                  (f.stillWidth, f.stillHeight), ranges))
        return formats

    @property
    def active_format(self) -> int:
        """Index of the active format in formats."""
        return self._call(native.lib().LXCameraDeviceActiveFormatIndex)

    def select_format(self, index: int, fps: float = 0) -> None:
        """Makes formats[index] active exactly, at fps (within one of its ranges; 0: the top of its
        first). LumvexError when the camera refuses (also while streaming)."""
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError("a format index is an int")
        with captured_lines() as lines:
            status = self._call(native.lib().LXCameraDeviceSelectFormat, index, float(fps))
        if status != native.LXStatusOk:
            raise LumvexError(f"{self._owner.description} refused format {index}", last_error(lines))

    @property
    def controls(self) -> Controls:
        """Every control the camera reports (brightness, power-line frequency, ...), by name."""
        L = native.lib()
        count = c_int32()
        self._call(L.LXCameraDeviceGetControls, None, 0, byref(count))
        raw = (native.LXCameraControl * max(count.value, 1))()
        self._call(L.LXCameraDeviceGetControls, raw, count.value, byref(count))
        return Controls([Control(self, raw[i]) for i in range(min(count.value, len(raw)))])

    def _menu(self, key: int, items: int) -> dict[int, str]:
        raw = (native.LXCameraControlMenuItem * items)()
        count = c_int32()
        self._call(native.lib().LXCameraDeviceGetControlMenu, key, raw, items, byref(count))
        return {raw[i].index: raw[i].label.decode("utf-8", "replace") for i in range(min(count.value, items))}

    # ---- ranges and resolutions
    def _pair(self, function, kind):
        a, b = kind(), kind()
        self._call(function, byref(a), byref(b))
        return (a.value, b.value)

    @property
    def field_of_view(self) -> tuple[float, float]:
        """(horizontal, vertical) field of view of the active format, degrees."""
        return self._pair(native.lib().LXCameraDeviceFieldOfView, c_float)

    @property
    def exposure_bias_range(self) -> tuple[float, float]:
        return self._pair(native.lib().LXCameraDeviceExposureBiasRange, c_float)

    @property
    def exposure_duration_range(self) -> tuple[float, float]:
        """Seconds."""
        return self._pair(native.lib().LXCameraDeviceExposureDurationRange, c_float)

    @property
    def iso_range(self) -> tuple[float, float]:
        return self._pair(native.lib().LXCameraDeviceISORange, c_float)

    @property
    def zoom_range(self) -> tuple[float, float]:
        return self._pair(native.lib().LXCameraDeviceZoomRange, c_float)

    @property
    def preview_resolution(self) -> tuple[int, int]:
        """(width, height) of the active format's video; setting it selects the nearest format
        (ignored while streaming)."""
        return self._pair(native.lib().LXCameraDevicePreviewResolution, c_int32)

    @preview_resolution.setter
    def preview_resolution(self, size) -> None:
        width, height = self._size(size)
        self._call(native.lib().LXCameraDeviceSetPreviewResolution, width, height)

    @property
    def photo_resolution(self) -> tuple[int, int]:
        """(width, height) of photos; setting it selects the nearest still size among formats of the
        same preview size (ignored while streaming)."""
        return self._pair(native.lib().LXCameraDevicePhotoResolution, c_int32)

    @photo_resolution.setter
    def photo_resolution(self, size) -> None:
        width, height = self._size(size)
        self._call(native.lib().LXCameraDeviceSetPhotoResolution, width, height)

    @staticmethod
    def _size(size):
        try:
            width, height = size
        except (TypeError, ValueError):
            raise TypeError("a resolution is a (width, height) pair") from None
        return positive(width, "width"), positive(height, "height")

    @property
    def frame_rate(self) -> int:
        """Whole frames per second; setting it picks the nearest rate the camera offers."""
        return self._call(native.lib().LXCameraDeviceFrameRate)

    @frame_rate.setter
    def frame_rate(self, fps) -> None:
        self._call(native.lib().LXCameraDeviceSetFrameRate, positive(fps, "frame rate"))

    # ---- exposure, focus, white balance
    @property
    def exposure_mode(self) -> ExposureMode:
        return ExposureMode(self._call(native.lib().LXCameraDeviceExposureMode))

    @exposure_mode.setter
    def exposure_mode(self, mode) -> None:
        mode = coerce(ExposureMode, mode, "exposure mode")
        if mode == ExposureMode.MANUAL:
            raise ValueError("manual exposure is set with set_exposure(duration, iso)")
        self._call(native.lib().LXCameraDeviceSetExposureMode, int(mode))

    @property
    def exposure_bias(self) -> float:
        """Exposure target bias, EV."""
        return self._call(native.lib().LXCameraDeviceExposureBias)

    @exposure_bias.setter
    def exposure_bias(self, bias) -> None:
        self._call(native.lib().LXCameraDeviceSetExposureBias, finite(bias, "exposure bias"))

    def set_exposure(self, duration: float, iso: float) -> None:
        """Custom exposure: duration in seconds, and ISO; the mode then reads MANUAL."""
        duration = finite(duration, "exposure duration")
        iso = finite(iso, "ISO")
        if duration <= 0 or iso <= 0:
            raise ValueError("exposure duration and ISO must be positive")
        self._call(native.lib().LXCameraDeviceSetExposureDuration, duration, iso)

    def set_exposure_point(self, x: float, y: float) -> None:
        """Exposure point of interest, 0..1 with y pointing up; selects automatic-once exposure."""
        self._call(native.lib().LXCameraDeviceSetExposurePoint, finite(x, "x"), finite(y, "y"))

    @property
    def focus_mode(self) -> FocusMode:
        return FocusMode(self._call(native.lib().LXCameraDeviceFocusMode))

    @focus_mode.setter
    def focus_mode(self, mode) -> None:
        self._call(native.lib().LXCameraDeviceSetFocusMode, int(coerce(FocusMode, mode, "focus mode")))

    def set_focus_point(self, x: float, y: float) -> None:
        """Focus point of interest, as set_exposure_point; selects automatic-once focus."""
        self._call(native.lib().LXCameraDeviceSetFocusPoint, finite(x, "x"), finite(y, "y"))

    @property
    def white_balance_mode(self) -> WhiteBalanceMode:
        return WhiteBalanceMode(self._call(native.lib().LXCameraDeviceWhiteBalanceMode))

    @white_balance_mode.setter
    def white_balance_mode(self, mode) -> None:
        self._call(native.lib().LXCameraDeviceSetWhiteBalanceMode,
                   int(coerce(WhiteBalanceMode, mode, "white balance mode")))

    # ---- flash, torch, zoom, stabilisation
    @property
    def flash_mode(self) -> FlashMode:
        """Flash mode of later photos."""
        return FlashMode(self._call(native.lib().LXCameraDeviceFlashMode))

    @flash_mode.setter
    def flash_mode(self, mode) -> None:
        self._call(native.lib().LXCameraDeviceSetFlashMode, int(coerce(FlashMode, mode, "flash mode")))

    @property
    def torch(self) -> bool:
        """Whether the torch is on (full level)."""
        return self._call(native.lib().LXCameraDeviceTorchMode) == native.LXTorchModeMaximum

    @torch.setter
    def torch(self, on) -> None:
        if not isinstance(on, bool):
            raise TypeError("torch is True or False")
        mode = native.LXTorchModeMaximum if on else native.LXTorchModeOff
        self._call(native.lib().LXCameraDeviceSetTorchMode, mode)

    @property
    def zoom(self) -> float:
        """Zoom factor, 1.0 = no zoom (within zoom_range)."""
        return self._call(native.lib().LXCameraDeviceZoomRatio)

    @zoom.setter
    def zoom(self, ratio) -> None:
        self._call(native.lib().LXCameraDeviceSetZoomRatio, finite(ratio, "zoom"))

    @property
    def video_stabilization(self) -> VideoStabilizationMode:
        """The mode the running preview applies (OFF when stopped); setting it asks the running
        preview for a mode (ignored when stopped)."""
        code = self._call(native.lib().LXCameraDeviceVideoStabilizationMode)
        try:
            return VideoStabilizationMode(code)
        except ValueError:
            return code

    @video_stabilization.setter
    def video_stabilization(self, mode) -> None:
        mode = coerce(VideoStabilizationMode, mode, "video stabilization mode")
        self._call(native.lib().LXCameraDeviceSetVideoStabilizationMode, int(mode))



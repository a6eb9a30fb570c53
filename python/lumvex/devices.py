"""Cameras and microphones."""

from __future__ import annotations

import collections
import ctypes
import threading
import time
import weakref
from ctypes import byref, c_float, c_int32, c_void_p

from . import _bridge, native
from ._bridge import captured_lines, last_error
from ._errors import DeviceClosedError, LumvexError, StartError, TimeoutError
from ._handoff import HandOff
from .enums import (DeviceFlag, ExposureMode, FlashMode, FocusMode, Position, VideoStabilizationMode,
                    WhiteBalanceMode, coerce)
from .images import Frame, Slot, _address_of, _new_output, copy_image, finite, np

_INT32_MIN, _INT32_MAX = -(2 ** 31), 2 ** 31 - 1

StreamStatistics = collections.namedtuple("StreamStatistics", "delivered dropped last_delivery_time")
StreamStatistics.__doc__ = """Health of a device's current (or last) stream, as the library counts it:
frames or blocks handed to the handler, those the handler did not get, and the CLOCK_MONOTONIC
nanoseconds of the last handler call (0 before the first)."""


def int32(value, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise ValueError(f"{what} {value} does not fit in 32 bits")
    return value


def positive(value, what: str) -> int:
    value = int32(value, what)
    if value <= 0:
        raise ValueError(f"{what} must be positive, not {value}")
    return value


# ------------------------------------------------------------------------------------------------
# The handle and its lifetime
# ------------------------------------------------------------------------------------------------

class _Owner:
    """Owns one device handle. Every call into C holds a lease; close() marks the device closed
    at once, stops it, and the handle is released when the last lease ends, so a call under way on
    another thread never meets a released handle and close never waits for a Python lock."""

    def __init__(self, handle: int, kind: str):
        self.handle = handle
        self.kind = kind
        self.lock = threading.Lock()
        self.leases = 0
        self.closed = False
        self.released = False
        self.session_token: int | None = None
        self.session_sink = None
        self.photo_token: int | None = None
        self.photo_sink = None
        self.device_ref = None
        self.on_disconnect = None
        self.is_disconnected = False
        self.handler_errors = 0
        self.last_handler_error: BaseException | None = None
        self.disconnect_token = _bridge.register(self)
        self.description = kind

    def acquire(self) -> int:
        with self.lock:
            if self.closed:
                raise DeviceClosedError(f"the {self.description} is closed")
            self.leases += 1
            return self.handle

    def done(self) -> None:
        with self.lock:
            self.leases -= 1
            release = self.closed and self.leases == 0 and not self.released
            if release:
                self.released = True
        if release:
            self._release()

    def close(self) -> None:
        with self.lock:
            if self.closed:
                return
            self.closed = True
            self.leases += 1
        try:
            L = native.lib()
            if L.LXMediaDeviceIsRunning(self.handle):  # a stopped device has nothing to stop
                L.LXMediaDeviceStopRunning(self.handle)
            L.LXMediaDeviceSetDisconnectHandler(self.handle, native.LXDisconnectHandler(), None)
            self.end_session()
        finally:
            self.done()

    def _release(self) -> None:
        native.lib().LXReleaseMediaDevice(self.handle)
        # Once released, no handler of a camera runs; a microphone was stopped by close().
        _bridge.unregister(self.disconnect_token)
        _bridge.unregister(self.photo_token)
        self.end_session()

    def end_session(self) -> None:
        token, sink = self.session_token, self.session_sink
        self.session_token = self.session_sink = None
        _bridge.unregister(token)
        if sink is not None:
            sink.end()

    def handler_failed(self, error: BaseException) -> None:
        self.handler_errors += 1
        self.last_handler_error = error

    # called by the disconnect trampoline
    def disconnected(self) -> None:
        self.is_disconnected = True
        sink = self.session_sink
        if sink is not None:
            sink.end()
        callback = self.on_disconnect
        device = self.device_ref() if self.device_ref is not None else None
        if callback is not None and device is not None:
            try:
                callback(device)
            except Exception as error:
                self.handler_failed(error)
                _bridge.report(f"disconnect handler of {self.description}", error)


_live: "weakref.WeakSet[Device]" = weakref.WeakSet()


class Device:
    """A camera or microphone. Closed by close(), by leaving a ``with`` block, or when collected;
    closing stops it and releases its handle. Every method raises DeviceClosedError once closed."""

    _kind = "device"

    def __init__(self, handle: int):
        self._owner = _Owner(handle, self._kind)
        self._owner.device_ref = weakref.ref(self)
        L = native.lib()
        buffer = ctypes.create_string_buffer(native.LXMediaDeviceStringSize)
        L.LXMediaDeviceGetUniqueID(handle, buffer)
        self._id = buffer.value.decode("utf-8", "replace")
        L.LXMediaDeviceGetName(handle, buffer)
        self._name = buffer.value.decode("utf-8", "replace")
        self._owner.description = f"{self._kind} {self._id}"
        L.LXMediaDeviceSetDisconnectHandler(handle, _bridge.DISCONNECT, self._owner.disconnect_token)
        self._finalizer = weakref.finalize(self, self._owner.close)
        _live.add(self)

    # ---- leases
    def _call(self, function, *arguments):
        handle = self._owner.acquire()
        try:
            return function(handle, *arguments)
        finally:
            self._owner.done()

    # ---- identity
    @property
    def id(self) -> str:
        """Unique identifier (camera uniqueID, microphone UID)."""
        return self._id

    @property
    def name(self) -> str:
        return self._name

    @property
    def flags(self) -> DeviceFlag:
        return DeviceFlag(self._call(native.lib().LXMediaDeviceGetFlags) & 0xFFFFFFFF)

    @property
    def position(self) -> Position:
        return Position.UNSPECIFIED

    @property
    def is_default(self) -> bool:
        return DeviceFlag.DEFAULT in self.flags

    @property
    def running(self) -> bool:
        """Whether the device streams now (False once closed)."""
        if self._owner.closed:
            return False
        return bool(self._call(native.lib().LXMediaDeviceIsRunning))

    @property
    def closed(self) -> bool:
        return self._owner.closed

    @property
    def disconnected(self) -> bool:
        """True once the platform said the device went away."""
        return self._owner.is_disconnected

    @property
    def on_disconnect(self):
        """Called as on_disconnect(device), on the thread that posts the platform's notice, when the
        device goes away. Streams of the device end then too."""
        return self._owner.on_disconnect

    @on_disconnect.setter
    def on_disconnect(self, callback) -> None:
        if callback is not None and not callable(callback):
            raise TypeError("on_disconnect must be callable or None")
        self._owner.on_disconnect = callback

    @property
    def handler_errors(self) -> int:
        """Exceptions raised by this device's Python callbacks so far (each one is also logged on
        the "lumvex" logger with its traceback; delivery goes on)."""
        return self._owner.handler_errors

    @property
    def last_handler_error(self) -> BaseException | None:
        return self._owner.last_handler_error

    def statistics(self) -> StreamStatistics:
        """The library's counts for the current (or last) stream; zeros before the first."""
        if not native.has("LXMediaDeviceGetStreamStatistics"):
            raise NotImplementedError("this liblumvex has no LXMediaDeviceGetStreamStatistics")
        value = native.LXStreamStatistics()
        if not self._call(native.lib().LXMediaDeviceGetStreamStatistics, byref(value)):
            raise LumvexError(f"no statistics for {self._owner.description}")
        return StreamStatistics(value.delivered, value.dropped, value.lastDeliveryTime)

    # ---- sessions
    def _start(self, sink) -> None:
        L = native.lib()
        token = _bridge.register(sink)
        handle = self._owner.acquire()
        try:
            with captured_lines() as lines:
                L.LXMediaDeviceStartRunning(handle, _bridge.SAMPLE, token)
            running = L.LXMediaDeviceIsRunning(handle)
            # The previous session's handler is not called again once the start has returned.
            previous_token, previous_sink = self._owner.session_token, self._owner.session_sink
            self._owner.session_token, self._owner.session_sink = token, sink
            _bridge.unregister(previous_token)
            if previous_sink is not None:
                previous_sink.end()
            if not running:
                self._owner.end_session()
                raise StartError(f"{self._owner.description} did not start", last_error(lines))
        finally:
            self._owner.done()

    def stop(self) -> None:
        """Stops streaming; once it returns no callback of the stream runs. No-op when stopped."""
        if self._owner.closed:
            return
        self._call(native.lib().LXMediaDeviceStopRunning)
        self._owner.end_session()

    def close(self) -> None:
        """Stops the device and releases its handle; safe to call more than once, from any thread
        (a stream being iterated then ends)."""
        self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._owner.closed else "open"
        return f"<lumvex.{type(self).__name__} {self._id!r} {self._name!r} {state}>"


# ------------------------------------------------------------------------------------------------
# Sinks: what a session's handler calls become
# ------------------------------------------------------------------------------------------------

class _CallbackSink:
    """Calls a Python callable with each frame (or block), on the delivery thread."""

    def __init__(self, owner: _Owner, callback, build):
        self.owner = owner
        self.callback = callback
        self.build = build  # (handle, slot, index) -> item
        self.slot = Slot() if build is not _audio_item else _AudioSlot()
        self.index = 0
        self.ended = False

    def deliver(self, handle) -> None:
        if self.ended:
            return
        item = self.build(handle, self.slot, self.index, None)
        self.index += 1
        try:
            self.callback(item)
        except Exception as error:
            self.owner.handler_failed(error)
            _bridge.report(f"handler of {self.owner.description}", error)

    def end(self) -> None:
        self.ended = True

    def describe(self) -> str:
        return f"handler of {self.owner.description}"


class _StreamSink:
    """Hands each frame (or block) to a Stream through a HandOff."""

    def __init__(self, owner: _Owner, handoff: HandOff, build, stream):
        self.owner = owner
        self.handoff = handoff
        self.build = build
        self.index = 0
        self.stream = weakref.ref(stream)

    def deliver(self, handle) -> None:
        handoff = self.handoff
        if handoff.ended:
            return
        slot = handoff.slot()
        try:
            item = self.build(handle, slot, self.index, self.stream())
        except BaseException as error:
            handoff.discard(slot)
            handoff.fail(error)
            raise
        self.index += 1
        handoff.publish(slot, item)

    def end(self) -> None:
        self.handoff.end()

    def describe(self) -> str:
        return f"stream of {self.owner.description}"


class _NullSink:
    def deliver(self, handle) -> None:
        pass

    def end(self) -> None:
        pass

    def describe(self) -> str:
        return "photo session"


def _frame_item(metadata: bool):
    def build(handle, slot, index, owner):
        return Frame(slot, copy_image(native.lib(), handle, slot, metadata), owner, index)
    return build


class Stream:
    """Iterates what a device delivers: ``for item in stream``. Each item is valid until the next
    one is taken. Iteration ends when the device stops, is closed or disconnected, or the stream
    is closed; it raises lumvex.TimeoutError when nothing arrives in ``timeout`` seconds.

    ``dropped`` counts items the hand-off replaced by newer ones because the loop had not taken
    them yet; the device's own drops are in ``device.statistics()``."""

    def __init__(self, device: Device, depth: int, timeout: float | None, make_slot):
        self.device = device
        self.timeout = timeout
        self._handoff = HandOff(depth, make_slot)
        self._outputs: dict = {}
        self._closed = False

    def _still_running(self) -> bool:
        try:
            return self.device.running and not self.device.disconnected
        except DeviceClosedError:
            return False

    def __iter__(self):
        return self

    def __next__(self):
        item = self.next(self.timeout)
        if item is None:
            raise StopIteration
        return item

    def next(self, timeout: float | None = None):
        """The next item, or None once the stream has ended."""
        if self._closed:
            return None
        return self._handoff.take(timeout, self._still_running)

    @property
    def dropped(self) -> int:
        return self._handoff.dropped

    @property
    def delivered(self) -> int:
        """Items the device handed to the stream."""
        return self._handoff.delivered

    @property
    def received(self) -> int:
        """Items the loop took."""
        return self._handoff.taken

    def output(self, rows: int, columns: int):
        """The stream's reused RGBA array of that size, and its address for the conversion."""
        key = (rows, columns)
        entry = self._outputs.get(key)
        if entry is None:
            array = _new_output(rows, columns)
            entry = self._outputs[key] = (array, _address_of(array, rows * columns * 4))
        return entry

    def close(self) -> None:
        """Stops the device if this stream's session still runs it."""
        if self._closed:
            return
        self._closed = True
        owner = self.device._owner
        if getattr(owner.session_sink, "handoff", None) is self._handoff:
            self.device.stop()
        self._handoff.end()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


# ------------------------------------------------------------------------------------------------
# Cameras
# ------------------------------------------------------------------------------------------------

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


class Camera(Device):
    """A camera. Controls are properties; settings the device cannot take are left unchanged by
    the device (read the property back to see what it took)."""

    _kind = "camera"

    @property
    def position(self) -> Position:
        return Position.FRONT if DeviceFlag.FRONT_FACING in self.flags else Position.BACK

    # ---- streaming
    def start(self, callback) -> None:
        """Streams frames into callback(frame), on the camera's delivery thread. The frame's memory
        is reused for the next frame once the callback returns (keep one with frame.copy()). An
        exception in the callback is logged and counted (handler_errors); frames keep coming."""
        if not callable(callback):
            raise TypeError("callback must be callable")
        self._start(_CallbackSink(self._owner, callback, _frame_item(True)))

    def stream(self, width: int | None = None, height: int | None = None, fps: int | None = None, *,
               queue: int = 1, timeout: float | None = 5.0, metadata: bool = True) -> Stream:
        """Starts the camera and returns a Stream of frames (use it in a ``with`` block, which stops
        the camera at its end). width and height choose the nearest preview format, fps the nearest
        frame rate. queue frames wait for the loop at most: when the loop is slower, the oldest
        waiting frame is dropped. metadata=False skips the Exif and intrinsic values per frame."""
        if (width is None) != (height is None):
            raise ValueError("give both width and height, or neither")
        queue = positive(queue, "queue")
        if width is not None:
            self.preview_resolution = (width, height)
        if fps is not None:
            self.frame_rate = fps
        stream = Stream(self, queue, timeout, Slot)
        self._start(_StreamSink(self._owner, stream._handoff, _frame_item(bool(metadata)), stream))
        return stream

    # ---- photos
    def photo(self, timeout: float = 5.0, flash: FlashMode | int | None = None) -> Frame:
        """Takes one photo and returns it (a Frame of its own, with exif and intrinsic_matrix). A
        camera that is not streaming is started for the photo and stopped afterwards."""
        if flash is not None:
            self.flash_mode = flash
        owner = self._owner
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


# ------------------------------------------------------------------------------------------------
# Microphones
# ------------------------------------------------------------------------------------------------

class _AudioSlot:
    __slots__ = ("buffer", "capacity", "generation", "array")

    def __init__(self):
        self.buffer = None
        self.capacity = 0
        self.generation = 0
        self.array = None

    def reserve(self, count: int) -> None:
        if count > self.capacity:
            self.capacity = max(count, 1024)
            self.buffer = (ctypes.c_float * self.capacity)()
            self.array = np.frombuffer(self.buffer, dtype=np.float32) if np is not None else None


class AudioBlock:
    """One block of converted audio, valid until the stream hands out the next one."""

    __slots__ = ("_slot", "_generation", "count", "sample_rate", "channels", "timestamp", "index")

    def __init__(self, slot, count, sample_rate, channels, timestamp, index):
        self._slot = slot
        self._generation = slot.generation
        self.count = count
        self.sample_rate = sample_rate
        self.channels = channels
        self.timestamp = timestamp  # host-clock ticks (CLOCK_MONOTONIC ns on the virtual handset)
        self.index = index

    @property
    def frames(self) -> int:
        return self.count // self.channels if self.channels else 0

    @property
    def valid(self) -> bool:
        return self._slot.generation == self._generation

    @property
    def samples(self):
        """float32 samples: shape (frames,) for mono, (frames, channels) otherwise (NumPy), else an
        interleaved read-only memoryview of floats."""
        if not self.valid:
            raise LumvexError(f"audio block {self.index} is no longer valid (keep one with block.copy())")
        if np is not None:
            array = self._slot.array[:self.count]
            array = array if self.channels == 1 else array.reshape(-1, self.channels)
            view = array.view()
            view.flags.writeable = False
            return view
        return memoryview(self._slot.buffer).cast("B").cast("f")[:self.count].toreadonly()

    def copy(self):
        """The samples as an array of their own."""
        samples = self.samples
        if np is not None:
            return samples.copy()
        import array
        return array.array("f", samples)


def _audio_item(handle, slot, index, owner):
    L = native.lib()
    count = max(0, L.LXAudioBufferSampleCount(handle))
    slot.reserve(count)
    data = L.LXAudioBufferData(handle)
    if data and count:
        ctypes.memmove(slot.buffer, data, count * 4)
    slot.generation += 1
    return AudioBlock(slot, count, L.LXAudioBufferSampleRate(handle), L.LXAudioBufferChannelCount(handle),
                      L.LXAudioBufferTimestamp(handle), index)


class Recording:
    """What Microphone.record() returns: ``samples`` (float32, (frames,) for mono or
    (frames, channels); an interleaved array.array('f') without NumPy), the rate, the channel
    count and the first block's time."""

    def __init__(self, samples, sample_rate: int, channels: int, timestamp: int):
        self.samples = samples
        self.sample_rate = sample_rate
        self.channels = channels
        self.timestamp = timestamp

    @property
    def frames(self) -> int:
        return len(self.samples) if np is not None else len(self.samples) // self.channels

    @property
    def duration(self) -> float:
        return self.frames / self.sample_rate if self.sample_rate else 0.0

    def write_wav(self, path) -> None:
        """Writes the recording as a 16-bit PCM WAV file."""
        import wave
        if np is not None:
            pcm = (np.clip(self.samples, -1.0, 1.0) * 32767.0).round().astype("<i2").tobytes()
        else:
            import array
            pcm = array.array("h", (int(round(max(-1.0, min(1.0, s)) * 32767.0)) for s in self.samples)).tobytes()
        with wave.open(str(path), "wb") as out:
            out.setnchannels(self.channels)
            out.setsampwidth(2)
            out.setframerate(self.sample_rate)
            out.writeframes(pcm)

    def __repr__(self) -> str:
        return f"<lumvex.Recording {self.frames} frames, {self.sample_rate} Hz, {self.channels} ch>"


class _RecordSink:
    def __init__(self, owner: _Owner, frames: int, channels: int):
        self.owner = owner
        self.wanted = frames * channels
        self.buffer = (ctypes.c_float * self.wanted)()
        self.filled = 0
        self.timestamp = None
        self.rate = 0
        self.done = threading.Event()

    def deliver(self, handle) -> None:
        if self.filled >= self.wanted:
            return
        L = native.lib()
        count = L.LXAudioBufferSampleCount(handle)
        data = L.LXAudioBufferData(handle)
        if self.timestamp is None:
            self.timestamp = L.LXAudioBufferTimestamp(handle)
            self.rate = L.LXAudioBufferSampleRate(handle)
        take = min(count, self.wanted - self.filled)
        if data and take > 0:
            ctypes.memmove(ctypes.addressof(self.buffer) + self.filled * 4, data, take * 4)
            self.filled += take
        if self.filled >= self.wanted:
            self.done.set()

    def end(self) -> None:
        self.done.set()

    def describe(self) -> str:
        return f"recording of {self.owner.description}"


class Microphone(Device):
    """A microphone. Its settings (sample_rate, channels, echo_cancellation) are read at start."""

    _kind = "microphone"

    @property
    def sample_rate(self) -> int:
        """Sample rate of delivered audio, Hz (44100 after discovery)."""
        return self._call(native.lib().LXAudioDeviceSampleRate)

    @sample_rate.setter
    def sample_rate(self, rate) -> None:
        rate = positive(rate, "sample rate")
        if rate > 384000:
            raise ValueError(f"sample rate {rate} is above 384000 Hz")
        self._call(native.lib().LXAudioDeviceSetSampleRate, rate)

    @property
    def channels(self) -> int:
        """Channel count of delivered audio (1 after discovery)."""
        return self._call(native.lib().LXAudioDeviceChannelCount)

    @channels.setter
    def channels(self, count) -> None:
        count = positive(count, "channel count")
        if count > 32:
            raise ValueError(f"channel count {count} is above 32")
        self._call(native.lib().LXAudioDeviceSetChannelCount, count)

    @property
    def echo_cancellation(self) -> bool:
        """While running: whether voice processing is on now; otherwise the stored setting."""
        return bool(self._call(native.lib().LXAudioDeviceEchoCancellation))

    @echo_cancellation.setter
    def echo_cancellation(self, enabled) -> None:
        if not isinstance(enabled, bool):
            raise TypeError("echo_cancellation is True or False")
        self._call(native.lib().LXAudioDeviceSetEchoCancellation, enabled)

    def _configure(self, rate, channels, echo_cancellation) -> None:
        if rate is not None:
            self.sample_rate = rate
        if channels is not None:
            self.channels = channels
        if echo_cancellation is not None:
            self.echo_cancellation = echo_cancellation

    def start(self, callback) -> None:
        """Streams audio into callback(block), on the platform's audio thread. The block's memory is
        reused once the callback returns (keep samples with block.copy()). Exceptions in the
        callback are logged and counted (handler_errors); blocks keep coming."""
        if not callable(callback):
            raise TypeError("callback must be callable")
        self._start(_CallbackSink(self._owner, callback, _audio_item))

    def stream(self, rate: int | None = None, channels: int | None = None, echo_cancellation: bool | None = None,
               *, queue: int = 32, timeout: float | None = 5.0) -> Stream:
        """Starts the microphone and returns a Stream of AudioBlocks (use it in a ``with`` block).
        At most queue blocks wait for the loop; when it falls further behind, the oldest is dropped."""
        queue = positive(queue, "queue")
        self._configure(rate, channels, echo_cancellation)
        stream = Stream(self, queue, timeout, _AudioSlot)
        self._start(_StreamSink(self._owner, stream._handoff, _audio_item, stream))
        return stream

    def record(self, seconds: float, rate: int = 16000, channels: int = 1, echo_cancellation: bool = False,
               *, timeout: float | None = None) -> Recording:
        """Records seconds of audio (exactly round(seconds * rate) frames) and stops. The rate,
        channel count and echo cancellation stay the microphone's settings afterwards. Raises
        lumvex.TimeoutError when the audio does not arrive within timeout (default: seconds + 5)."""
        seconds = finite(seconds, "seconds")
        if seconds <= 0:
            raise ValueError("seconds must be positive")
        self._configure(rate, channels, echo_cancellation)
        frames = int(round(seconds * self.sample_rate))
        channels = self.channels
        if frames <= 0:
            raise ValueError(f"{seconds} s at {self.sample_rate} Hz is no frame at all")
        sink = _RecordSink(self._owner, frames, channels)
        self._start(sink)
        deadline = time.monotonic() + (seconds + 5.0 if timeout is None else timeout)
        try:
            while not sink.done.wait(0.1):
                if time.monotonic() > deadline:
                    raise TimeoutError(f"{self._owner.description} delivered {sink.filled // channels} of "
                                       f"{frames} frames in time")
                if not self.running:
                    break
        finally:
            self.stop()
        if sink.filled < sink.wanted:
            raise LumvexError(f"{self._owner.description} stopped after {sink.filled // channels} of "
                              f"{frames} frames")
        if np is not None:
            samples = np.frombuffer(sink.buffer, dtype=np.float32).copy()
            if channels > 1:
                samples = samples.reshape(-1, channels)
        else:
            import array
            samples = array.array("f", memoryview(sink.buffer).cast("B").cast("f"))
        return Recording(samples, sink.rate or self.sample_rate, channels, sink.timestamp or 0)


# ------------------------------------------------------------------------------------------------
# Discovery
# ------------------------------------------------------------------------------------------------

def _discover(function, make):
    L = native.lib()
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


def close_all() -> None:
    """Closes every device still open (run at interpreter exit)."""
    for device in list(_live):
        try:
            device.close()
        except Exception:
            pass

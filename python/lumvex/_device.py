"""What cameras and microphones share: the handle and its lifetime, sessions, streams."""

from __future__ import annotations

import collections
import ctypes
import threading
import weakref
from ctypes import byref

from . import _bridge, native
from ._bridge import captured_lines, last_error
from ._errors import DeviceClosedError, LumvexError, StartError
from ._handoff import HandOff
from .enums import DeviceFlag, Position
from .images import _address_of as address_of, _new_output as new_output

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
        L = native.lib()
        # A start that raced close() may have run after its stop: a running microphone would keep
        # itself alive past its release.
        if L.LXMediaDeviceIsRunning(self.handle):
            L.LXMediaDeviceStopRunning(self.handle)
        L.LXReleaseMediaDevice(self.handle)
        # Once released, no handler of the device runs.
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
        if isinstance(sink, _StreamSink):  # a loop over the device ends; callbacks go on while it runs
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
        handle = self._owner.acquire()
        token = _bridge.register(sink)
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
        try:
            self._call(native.lib().LXMediaDeviceStopRunning)
        except DeviceClosedError:
            return  # closing stopped it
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

_in_handler = threading.local()  # .owner: the device whose callback this thread is running


def in_own_handler(owner) -> bool:
    return getattr(_in_handler, "owner", None) is owner


class _CallbackSink:
    """Calls a Python callable with each frame (or block), on the delivery thread."""

    def __init__(self, owner: _Owner, callback, build, make_slot):
        self.owner = owner
        self.callback = callback
        self.build = build  # (handle, slot, index, stream) -> item
        self.slot = make_slot()
        self.index = 0
        self.ended = False

    def deliver(self, handle) -> None:
        if self.ended:
            return
        item = self.build(handle, self.slot, self.index, None)
        self.index += 1
        _in_handler.owner = self.owner
        try:
            self.callback(item)
        except Exception as error:
            self.owner.handler_failed(error)
            _bridge.report(f"handler of {self.owner.description}", error)
        finally:
            _in_handler.owner = None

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


class Stream:
    """Iterates what a device delivers: ``for item in stream``. Each item is valid until the next
    one is taken. Iteration ends when the device stops, is closed or disconnected, or the stream
    is closed; it raises lumvex.TimeoutError when nothing arrives in ``timeout`` seconds.

    ``dropped`` counts items the hand-off replaced by newer ones because the loop had not taken
    them yet; the device's own drops are in ``device.statistics()``."""

    def __init__(self, device: Device, depth: int, timeout: float | None, make_slot):
        if timeout is not None:
            if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
                raise ValueError(f"timeout must be a positive number of seconds or None, not {timeout!r}")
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
            array = new_output(rows, columns)
            entry = self._outputs[key] = (array, address_of(array, rows * columns * 4))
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




def close_all() -> None:
    """Closes every device still open (run at interpreter exit)."""
    for device in list(_live):
        try:
            device.close()
        except Exception:
            pass

"""Device-change notices: a camera or microphone plugged in or taken away (held or not), or a
default changed.

    with lumvex.watch_device_changes() as changes:
        for change in changes:                       # blocks until the next change
            print(change.name, [c.unique_id for c in lumvex.cameras()])

or with a callback, called on the library's change thread:

    lumvex.set_device_change_callback(lambda change: print(change.name))
    lumvex.set_device_change_callback(None)         # no call after this returns

The process has one handler: a watch and a callback replace each other.
"""

from __future__ import annotations

import logging
import queue
import threading

from . import native
from .enums import DeviceChange

logger = logging.getLogger("lumvex")

_lock = threading.Lock()
_callback = None


def _on_change(context, change):
    callback = _callback
    if callback is None:
        return
    try:
        try:
            value = DeviceChange(change)
        except ValueError:
            value = change
        callback(value)
    except BaseException:  # noqa: B036  nothing may unwind into the library
        logger.exception("device change callback failed")


_HANDLER = native.LXDeviceChangeHandler(_on_change)


def set_device_change_callback(callback) -> None:
    """callback(change: DeviceChange) is called for each change from now on, on the library's
    change thread, one call at a time; None clears it, and once that returns no call is running
    or comes later. Exceptions in the callback are logged."""
    global _callback
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable or None")
    with _lock:
        _callback = callback
        if callback is None:
            native.lib().LXSetDeviceChangeHandler(native.LXDeviceChangeHandler(), None)
        else:
            native.lib().LXSetDeviceChangeHandler(_HANDLER, None)


class DeviceChanges:
    """An iterator over device changes as they happen; use it as a context manager (or call
    close()) to stop watching. next() waits for the next change (timeout seconds, None for ever;
    lumvex.TimeoutError when none came)."""

    def __init__(self, timeout: float | None = None):
        self._queue: "queue.Queue[DeviceChange]" = queue.Queue()
        self._timeout = timeout
        self._closed = False
        set_device_change_callback(self._queue.put)

    def __iter__(self):
        return self

    def __next__(self) -> DeviceChange:
        if self._closed:
            raise StopIteration
        try:
            return self._queue.get(timeout=self._timeout)
        except queue.Empty:
            from ._errors import TimeoutError
            raise TimeoutError(f"no device change in {self._timeout:g} s") from None

    def pending(self) -> "list[DeviceChange]":
        """The changes told and not yet taken, without waiting."""
        items = []
        while True:
            try:
                items.append(self._queue.get_nowait())
            except queue.Empty:
                return items

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            if _callback == self._queue.put:
                set_device_change_callback(None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def watch_device_changes(timeout: float | None = None) -> DeviceChanges:
    """Starts watching: the changes from now on, in order, each once."""
    return DeviceChanges(timeout)

"""Camera and microphone permissions."""

from __future__ import annotations

import threading

from . import _bridge, native
from ._errors import TimeoutError
from .enums import PermissionStatus, PermissionType, coerce


def check_permission(kind: PermissionType | int) -> PermissionStatus:
    """The current status for the camera or the microphone; never prompts."""
    kind = coerce(PermissionType, kind, "permission type")
    return PermissionStatus(native.lib().LXCheckPermissions(int(kind)))


class _Answer:
    def __init__(self, callback=None):
        self.callback = callback
        self.status = None
        self.event = threading.Event()
        self.token = _bridge.register(self)

    def answer(self, status) -> None:
        _bridge.unregister(self.token)  # the answer comes once
        _pending.discard(self)
        try:
            self.status = PermissionStatus(status)
        except ValueError:
            self.status = status
        self.event.set()
        if self.callback is not None:
            self.callback(self.status)


_pending: "set[_Answer]" = set()


def request_permission_async(kind: PermissionType | int, callback) -> None:
    """Asks the user and returns at once; callback(status) runs once, later, on whatever thread
    the platform answers on, with AUTHORIZED or DENIED. Exceptions in it are logged."""
    kind = coerce(PermissionType, kind, "permission type")
    if not callable(callback):
        raise TypeError("callback must be callable")
    answer = _Answer(callback)
    _pending.add(answer)
    try:
        native.lib().LXRequestPermissions(int(kind), _bridge.PERMISSION, answer.token)
    except BaseException:
        _bridge.unregister(answer.token)
        _pending.discard(answer)
        raise


def request_permission(kind: PermissionType | int, timeout: float | None = 30.0) -> PermissionStatus:
    """Asks the user and waits for the answer: AUTHORIZED (granted) or DENIED (any refusal).
    Raises lumvex.TimeoutError when no answer comes in timeout seconds (None: wait for ever); an
    answer that comes later is dropped."""
    kind = coerce(PermissionType, kind, "permission type")
    answer = _Answer()
    _pending.add(answer)
    try:
        native.lib().LXRequestPermissions(int(kind), _bridge.PERMISSION, answer.token)
        if not answer.event.wait(timeout):
            _bridge.unregister(answer.token)
            raise TimeoutError(f"no answer to the {kind.name.lower()} permission request in {timeout:g} s")
        return answer.status
    finally:
        _pending.discard(answer)


def wait_for_answers(timeout: float) -> None:
    """Waits (at most timeout seconds in all) for answers still on their way."""
    import time
    deadline = time.monotonic() + timeout
    for answer in list(_pending):
        left = deadline - time.monotonic()
        if left <= 0 or answer.event.wait(left) is False:
            break

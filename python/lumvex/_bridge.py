"""The way back from C to Python: callbacks, log lines, exceptions raised in callbacks.

Every C callback of the package goes through one of four trampolines made once, at import, and
kept for the life of the process; the context pointer the library hands back is a small integer
token naming a Python target in a registry. So no ctypes callback object is ever freed while the
library might still call it, whatever order objects are collected in, and a call for a target that
is gone (a late photo, an answer after a timeout) is simply ignored.
"""

from __future__ import annotations

import itertools
import logging
import threading
import traceback
from contextlib import contextmanager

from . import native

logger = logging.getLogger("lumvex")

_targets: dict[int, object] = {}
_tokens = itertools.count(1)
_targets_lock = threading.Lock()


def register(target: object) -> int:
    with _targets_lock:
        token = next(_tokens)
        _targets[token] = target
    return token


def unregister(token: int | None) -> None:
    if token is not None:
        with _targets_lock:
            _targets.pop(token, None)


def target(token: int | None):
    return _targets.get(token) if token is not None else None


def report(where: str, error: BaseException | None = None) -> None:
    """Reports an exception raised inside a callback: never lost, never let out into C."""
    try:
        if error is None:
            logger.error("exception in %s", where, exc_info=True)
        else:
            logger.error("exception in %s", where, exc_info=(type(error), error, error.__traceback__))
    except Exception:  # logging itself failed: the last resort is standard error
        traceback.print_exc()


# ---- the trampolines ---------------------------------------------------------------------------

def _on_sample(context, handle):
    sink = _targets.get(context)
    if sink is None:
        return
    try:
        sink.deliver(handle)
    except BaseException as error:  # noqa: B036 - nothing may escape into the library's thread
        report(f"{sink.describe()}", error)


def _on_disconnect(context, handle):
    owner = _targets.get(context)
    if owner is None:
        return
    try:
        owner.disconnected()
    except BaseException as error:  # noqa: B036
        report("disconnect handler", error)


def _on_permission(context, status):
    waiter = _targets.get(context)
    if waiter is None:
        return
    try:
        waiter.answer(status)
    except BaseException as error:  # noqa: B036
        report("permission handler", error)


_capture = threading.local()


def _on_log(context, line):
    try:
        text = line.decode("utf-8", "replace") if line is not None else ""
        lines = getattr(_capture, "lines", None)
        if lines is not None:
            lines.append(text)
        logger.log(logging.ERROR if text.startswith("Lumvex Error: ") else logging.INFO, "%s", text)
    except BaseException:  # noqa: B036
        pass


SAMPLE = native.LXSampleBufferHandler(_on_sample)
DISCONNECT = native.LXDisconnectHandler(_on_disconnect)
PERMISSION = native.LXPermissionHandler(_on_permission)
LOG = native.LXLogHandler(_on_log)


@contextmanager
def captured_lines():
    """Collects the library's log lines written on this thread while the block runs."""
    outer = getattr(_capture, "lines", None)
    lines: list[str] = []
    _capture.lines = lines
    try:
        yield lines
    finally:
        _capture.lines = outer
        if outer is not None:
            outer.extend(lines)


def last_error(lines: list[str]) -> str | None:
    for text in reversed(lines):
        if text.startswith("Lumvex Error: "):
            return text
    return None


_log_installed = False


def install_log_handler() -> None:
    """Sends the library's log lines to the "lumvex" logger: failures at ERROR, progress at INFO."""
    global _log_installed
    native.lib().LXSetLogHandler(LOG, None)
    _log_installed = True


def remove_log_handler() -> None:
    global _log_installed
    if _log_installed:
        native.lib().LXSetLogHandler(native.LXLogHandler(), None)
        _log_installed = False

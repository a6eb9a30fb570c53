"""The package's exceptions."""

from __future__ import annotations

import builtins


class LumvexError(Exception):
    """A call the library could not carry out.

    ``log_line`` holds the library's own failure line ("Lumvex Error: ...") when it wrote one
    during the call, else None."""

    def __init__(self, message: str, log_line: str | None = None):
        super().__init__(message if log_line is None else f"{message}: {log_line}")
        self.log_line = log_line


class DeviceClosedError(LumvexError):
    """The device (or image, or spectrum output) was closed; its handle is gone."""


class StartError(LumvexError):
    """A camera or microphone did not start."""


class TimeoutError(LumvexError, builtins.TimeoutError):
    """Nothing arrived in time (a frame, a block, a photo, a permission answer)."""


class LibraryNotFoundError(ImportError):
    """liblumvex.so could not be loaded; the message names every place tried."""

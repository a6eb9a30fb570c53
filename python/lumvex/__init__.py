"""lumvex: cameras and microphones from Python, over liblumvex's C interface.

    import lumvex
    lumvex.virtual.activate()                 # the virtual handset; omit on a machine with devices
    with lumvex.camera() as camera, camera.stream(width=1280, height=720, fps=30) as frames:
        for frame in frames:
            picture = frame.rgba()            # (720, 1280, 4) uint8
            lumvex.write_png("frame.png", picture)
            break

The library's log lines go to the "lumvex" logger (failures at ERROR, progress at INFO).
Failures of a call raise LumvexError (or a subclass) carrying the library's line where it wrote
one. See lumvex.native for the raw C interface.
"""

from __future__ import annotations

import atexit as _atexit

from . import native
from ._errors import DeviceClosedError, LibraryNotFoundError, LumvexError, StartError, TimeoutError
from . import _bridge

native.lib()  # fails here, naming every place tried, when liblumvex cannot be loaded
_bridge.install_log_handler()

from .enums import (ControlFlag, ControlType, DeviceChange, DeviceFlag, ExposureMode, FlashMode, FocusMode,  # noqa: E402
                    ImageFormat, MetadataKey,
                    Orientation, PermissionStatus, PermissionType, Position, Status, TorchMode,
                    VideoStabilizationMode, WhiteBalanceMode)
from .images import Frame  # noqa: E402
from ._camera import Control, Controls, Format  # noqa: E402
from .devices import (AudioBlock, Camera, Device, Microphone, Recording, Stream,  # noqa: E402
                      StreamStatistics, camera, cameras, configure_audio_session, microphone, microphones)
from .changes import DeviceChanges, set_device_change_callback, watch_device_changes  # noqa: E402
from .permissions import check_permission, request_permission, request_permission_async  # noqa: E402
from .power import Spectrum  # noqa: E402
from .png import write_png  # noqa: E402
from . import virtual  # noqa: E402

__version__ = "1.0.0"
VERSION_NUMBER = native.version_number()
VERSION_STRING = native.version_string()


def _shutdown() -> None:
    # Nothing of the library may call into Python once the interpreter goes.
    from . import devices, permissions
    from . import changes
    changes.set_device_change_callback(None)
    devices.close_all()
    permissions.wait_for_answers(0.5)
    _bridge.remove_log_handler()


_atexit.register(_shutdown)

__all__ = [
    "AudioBlock", "Camera", "Control", "ControlFlag", "ControlType", "Controls", "Device", "DeviceChange",
    "DeviceChanges", "DeviceClosedError", "DeviceFlag", "ExposureMode", "FlashMode",
    "FocusMode", "Format", "Frame", "ImageFormat", "LibraryNotFoundError", "LumvexError", "MetadataKey", "Microphone",
    "Orientation", "PermissionStatus", "PermissionType", "Position", "Recording", "Spectrum", "StartError",
    "Status", "Stream", "StreamStatistics", "TimeoutError", "TorchMode", "VERSION_NUMBER", "VERSION_STRING",
    "VideoStabilizationMode", "WhiteBalanceMode", "camera", "cameras", "check_permission",
    "configure_audio_session", "microphone", "microphones", "native", "request_permission",
    "request_permission_async", "set_device_change_callback", "virtual", "watch_device_changes", "write_png",
]

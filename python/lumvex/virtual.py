"""The virtual handset from Python: simulated cameras and microphones, permission answers and
injected failures, so that a host's own tests run with no hardware.

Call ``activate()`` once, before the first discovery. Devices are named by their identifier; a
call naming an unknown device raises LookupError. The handset's default content (two cameras, two
microphones) is described in ``lumvex_virtual.h``.
"""

from __future__ import annotations

import dataclasses
import enum
from contextlib import contextmanager
import ctypes
from ctypes import byref

from . import native
from ._bridge import captured_lines, last_error
from ._errors import LumvexError
from .devices import int32
from .enums import PermissionStatus, PermissionType, Position, coerce


class Content(enum.IntEnum):
    DEFAULT = native.LXVirtualContentDefault
    EMPTY = native.LXVirtualContentEmpty


class Exif(enum.IntEnum):
    FULL = native.LXVirtualExifFull
    NONE = native.LXVirtualExifNone
    NO_ISO = native.LXVirtualExifNoISO
    EMPTY_ISO = native.LXVirtualExifEmptyISO
    SEVERAL_ISO = native.LXVirtualExifSeveralISO


class PortType(enum.IntEnum):
    BUILT_IN_MIC = native.LXVirtualPortBuiltInMic
    HEADSET_MIC = native.LXVirtualPortHeadsetMic
    LINE_IN = native.LXVirtualPortLineIn
    BLUETOOTH_HFP = native.LXVirtualPortBluetoothHFP
    USB_AUDIO = native.LXVirtualPortUSBAudio
    CAR_AUDIO = native.LXVirtualPortCarAudio
    AIRPLAY = native.LXVirtualPortAirPlay
    OTHER = native.LXVirtualPortOther


class Answer(enum.IntEnum):
    GRANT = native.LXVirtualAnswerGrant
    DENY = native.LXVirtualAnswerDeny
    NEVER = native.LXVirtualAnswerNever


class Failure(enum.IntEnum):
    DEVICE_INPUT = native.LXVirtualFailureDeviceInput
    SESSION_INPUT = native.LXVirtualFailureSessionInput
    SESSION_PREVIEW_OUTPUT = native.LXVirtualFailureSessionPreviewOutput
    SESSION_PHOTO_OUTPUT = native.LXVirtualFailureSessionPhotoOutput
    CONFIGURATION_LOCK = native.LXVirtualFailureConfigurationLock
    PHOTO_CAPTURE = native.LXVirtualFailurePhotoCapture
    PREFERRED_INPUT = native.LXVirtualFailurePreferredInput
    INPUT_BUS = native.LXVirtualFailureInputBus
    INPUT_VOICE_PROCESSING = native.LXVirtualFailureInputVoiceProcessing
    OUTPUT_VOICE_PROCESSING = native.LXVirtualFailureOutputVoiceProcessing
    ENGINE_START = native.LXVirtualFailureEngineStart
    CONVERSION = native.LXVirtualFailureConversion


class Mode(enum.IntEnum):
    """Platform mode numbers of a virtual camera's mode masks (exposure: all four; focus and
    white balance: the first three)."""
    LOCKED = 0
    AUTO_ONCE = 1
    CONTINUOUS = 2
    CUSTOM = 3


C_PREFIXES = {
    "LXVirtualContent": Content,
    "LXVirtualExif": Exif,
    "LXVirtualPort": PortType,
    "LXVirtualAnswer": Answer,
    "LXVirtualFailure": Failure,
}

PIXEL_FORMATS = {"420f": 0x34323066, "420v": 0x34323076, "BGRA": 0x42475241}


def _id(value: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"a device identifier is a str, not {type(value).__name__}")
    return value.encode("utf-8")


def _ok(result: bool, what: str, device: str | None = None) -> None:
    if not result:
        if device is not None:
            raise LookupError(f"{what}: no virtual device {device!r} takes it")
        raise LumvexError(what)


# ---- the handset ---------------------------------------------------------------------------

def activate() -> None:
    """Makes the virtual handset this process's platform (before the first discovery)."""
    native.lib().LXVirtualHandsetActivate()


def reset(content: Content | int = Content.DEFAULT) -> None:
    """Replaces the handset's content. The old devices go away as unplugged ones do: removed cameras
    post their disconnection notice, and a device found before the reset no longer starts (discover
    again to get the new content's devices)."""
    native.lib().LXVirtualHandsetReset(int(coerce(Content, content, "content")))


# ---- cameras -------------------------------------------------------------------------------

@dataclasses.dataclass
class CameraFormat:
    """One capture format of a virtual camera."""
    width: int
    height: int
    still_width: int | None = None  # default: the video size
    still_height: int | None = None
    frame_rates: list[tuple[float, float]] = dataclasses.field(default_factory=lambda: [(1.0, 30.0)])
    field_of_view: float = 63.0
    min_iso: float = 32.0
    max_iso: float = 3072.0
    min_exposure_duration: float = 1 / 75000
    max_exposure_duration: float = 1.0
    max_zoom: float = 16.0

    def _to_c(self) -> native.LXVirtualCameraFormat:
        if len(self.frame_rates) > native.LXVirtualMaxFrameRateRanges:
            raise ValueError(f"at most {native.LXVirtualMaxFrameRateRanges} frame-rate ranges")
        f = native.LXVirtualCameraFormat()
        f.width, f.height = int32(self.width, "width"), int32(self.height, "height")
        f.stillWidth = int32(self.width if self.still_width is None else self.still_width, "still width")
        f.stillHeight = int32(self.height if self.still_height is None else self.still_height, "still height")
        f.frameRateRangeCount = len(self.frame_rates)
        for i, (low, high) in enumerate(self.frame_rates):
            f.frameRateRanges[i].minFrameRate = float(low)
            f.frameRateRanges[i].maxFrameRate = float(high)
        f.fieldOfView = self.field_of_view
        f.minISO, f.maxISO = self.min_iso, self.max_iso
        f.minExposureDuration, f.maxExposureDuration = self.min_exposure_duration, self.max_exposure_duration
        f.maxZoomFactor = self.max_zoom
        return f

    @classmethod
    def _from_c(cls, f: native.LXVirtualCameraFormat) -> "CameraFormat":
        count = max(0, min(f.frameRateRangeCount, native.LXVirtualMaxFrameRateRanges))
        return cls(f.width, f.height, f.stillWidth, f.stillHeight,
                   [(f.frameRateRanges[i].minFrameRate, f.frameRateRanges[i].maxFrameRate) for i in range(count)],
                   f.fieldOfView, f.minISO, f.maxISO, f.minExposureDuration, f.maxExposureDuration,
                   f.maxZoomFactor)


_ALL_EXPOSURE = frozenset(Mode)
_ALL_FOCUS = frozenset((Mode.LOCKED, Mode.AUTO_ONCE, Mode.CONTINUOUS))


def _mask(modes) -> int:
    mask = 0
    for mode in modes:
        mask |= native.LXVirtualModeBit(int(coerce(Mode, mode, "mode")))
    return mask


def add_camera(id: str, name: str, formats: list[CameraFormat], *, position: Position | int = Position.BACK,
               active_format: int = 0, flash: bool = False, torch: bool = False,
               exposure_point: bool = True, focus_point: bool = True, exposure_modes=_ALL_EXPOSURE,
               focus_modes=_ALL_FOCUS, white_balance_modes=_ALL_FOCUS, intrinsic_matrix: bool = False,
               exposure_bias_range: tuple[float, float] = (-8.0, 8.0)) -> None:
    """Adds a camera at the end of the list. Refused (ValueError, with the handset's reason where
    it logs one) for an identifier in use, no format, or an active format outside the list."""
    if not formats:
        raise ValueError("a camera needs at least one format")
    array = (native.LXVirtualCameraFormat * len(formats))(*[f._to_c() for f in formats])
    d = native.LXVirtualCameraDescription()
    d.uniqueID, d.name = _id(id), _id(name)
    d.position = int(coerce(Position, position, "position"))
    d.flashAvailable, d.torchAvailable = bool(flash), bool(torch)
    d.exposurePointSupported, d.focusPointSupported = bool(exposure_point), bool(focus_point)
    d.exposureModes, d.focusModes = _mask(exposure_modes), _mask(focus_modes)
    d.whiteBalanceModes = _mask(white_balance_modes)
    d.intrinsicMatrixSupported = bool(intrinsic_matrix)
    d.minExposureBias, d.maxExposureBias = exposure_bias_range
    d.formatCount = len(formats)
    d.formats = array
    d.activeFormat = int32(active_format, "active format")
    with captured_lines() as lines:
        added = native.lib().LXVirtualCameraAdd(byref(d))
    if not added:
        raise ValueError(f"the virtual camera {id!r} was refused" +
                         (f": {last_error(lines)}" if last_error(lines) else
                          " (identifier in use, or active format outside the list)"))


def remove_camera(id: str) -> None:
    """Removes the camera and posts its disconnection notice, as unplugging would."""
    _ok(native.lib().LXVirtualCameraRemove(_id(id)), "remove_camera", id)


def set_default_camera(id: str | None) -> None:
    """Makes the camera the default video device; None leaves no default."""
    result = native.lib().LXVirtualCameraSetDefault(None if id is None else _id(id))
    _ok(result or id is None, "set_default_camera", id)


def post_subject_area_change(id: str) -> None:
    _ok(native.lib().LXVirtualCameraPostSubjectAreaChange(_id(id)), "post_subject_area_change", id)


def post_disconnection(id: str) -> None:
    """Posts a disconnection notice about the camera, on this thread; it stays listed."""
    _ok(native.lib().LXVirtualCameraPostDisconnection(_id(id)), "post_disconnection", id)


def camera_formats(id: str) -> list[CameraFormat]:
    """The camera's formats, in the platform's order."""
    formats = []
    value = native.LXVirtualCameraFormat()
    L = native.lib()
    while L.LXVirtualCameraGetFormat(_id(id), len(formats), byref(value)):
        formats.append(CameraFormat._from_c(value))
    if not formats:
        raise LookupError(f"camera_formats: no virtual camera {id!r}")
    return formats


def _snake(name: str) -> str:
    out = []
    for i, ch in enumerate(name):
        if ch.isupper() and i and (not name[i - 1].isupper() or (i + 1 < len(name) and name[i + 1].islower())):
            out.append("_")
        out.append(ch.lower())
    return "".join(out)


_STATE_FIELDS = {_snake(name): name for name, _ in native.LXVirtualCameraState._fields_}
_STATISTICS_FIELDS = {_snake(name): name for name, _ in native.LXVirtualCameraStatistics._fields_}


def set_camera_controls(id: str, controls: list[dict]) -> None:
    """Gives a virtual camera controls of its own, after the virtual ones (an empty list removes
    them). Each is a dict: key, name, type (ControlType), minimum, maximum, and optionally step,
    default, flags (ControlFlag) and labels (a menu's labels, for items minimum, minimum + 1, ...)."""
    from .enums import ControlType
    kept = []  # the label arrays must live through the call
    raw = (native.LXVirtualCameraControl * max(len(controls), 1))()
    for i, c in enumerate(controls):
        labels = [str(label).encode("utf-8") for label in c.get("labels", [])]
        array = (ctypes.c_char_p * max(len(labels), 1))(*labels)
        name = str(c["name"]).encode("utf-8")
        kept += [array, name]
        raw[i] = native.LXVirtualCameraControl(
            int(c["key"]), name, int(coerce(ControlType, c["type"], "control type")), int(c["minimum"]),
            int(c["maximum"]), int(c.get("step", 1)), int(c.get("default", c["minimum"])), int(c.get("flags", 0)),
            len(labels), ctypes.cast(array, ctypes.POINTER(ctypes.c_char_p)))
    _ok(native.lib().LXVirtualCameraSetControls(_id(id), raw, len(controls)), "set the controls of", id)


def camera_state(id: str) -> dict:
    """The camera's platform state as a dict of snake_case names (iso, exposure_mode,
    video_zoom_factor, ...); points are in the platform's coordinates (y down)."""
    state = native.LXVirtualCameraState()
    _ok(native.lib().LXVirtualCameraGetState(_id(id), byref(state)), "camera_state", id)
    return {key: getattr(state, name) for key, name in _STATE_FIELDS.items()}


def set_camera_state(id: str, **changes) -> None:
    """Changes parts of the camera's platform state, as if the platform had changed on its own."""
    state = native.LXVirtualCameraState()
    L = native.lib()
    _ok(L.LXVirtualCameraGetState(_id(id), byref(state)), "set_camera_state", id)
    for key, value in changes.items():
        if key not in _STATE_FIELDS:
            raise TypeError(f"no camera state field {key!r} (there are: {', '.join(_STATE_FIELDS)})")
        setattr(state, _STATE_FIELDS[key], value)
    _ok(L.LXVirtualCameraSetState(_id(id), byref(state)), "set_camera_state", id)


def camera_statistics(id: str) -> dict:
    """Counters of the camera's frame production since it was added (frames_produced,
    frames_dropped, frames_delivered, pixel_buffer_allocations, sessions_started, ...)."""
    value = native.LXVirtualCameraStatistics()
    _ok(native.lib().LXVirtualCameraGetStatistics(_id(id), byref(value)), "camera_statistics", id)
    return {key: getattr(value, name) for key, name in _STATISTICS_FIELDS.items()}


def set_pixel_format(id: str, code: str) -> None:
    """Pixel format of the camera's frames from the next start: "420f", "420v" or "BGRA"."""
    if code not in PIXEL_FORMATS:
        raise ValueError(f"pixel format must be one of {', '.join(PIXEL_FORMATS)}; got {code!r}")
    _ok(native.lib().LXVirtualCameraSetPixelFormat(_id(id), PIXEL_FORMATS[code]), "set_pixel_format", id)


def end_session(id: str) -> None:
    """Ends the camera's running session as the platform would on its own (an interruption)."""
    _ok(native.lib().LXVirtualCameraEndSession(_id(id)), "end_session", id)


def set_photo_delay(id: str, milliseconds: int) -> None:
    milliseconds = int32(milliseconds, "photo delay")
    if milliseconds < 0:
        raise ValueError("the photo delay cannot be negative")
    _ok(native.lib().LXVirtualCameraSetPhotoDelay(_id(id), milliseconds), "set_photo_delay", id)


def set_exif(id: str, content: Exif | int) -> None:
    """What the camera's Exif dictionary holds from now on."""
    _ok(native.lib().LXVirtualCameraSetExif(_id(id), int(coerce(Exif, content, "Exif content"))), "set_exif", id)


# ---- microphones -------------------------------------------------------------------------------

def add_microphone(uid: str, name: str, *, port_type: PortType | int = PortType.USB_AUDIO,
                   in_route: bool = False, sample_rate: float = 48000.0, channels: int = 1,
                   block_frames: int = 1024) -> None:
    """Adds a port at the end of the available inputs. A sample_rate of 0 makes its input bus
    unavailable."""
    d = native.LXVirtualMicrophoneDescription()
    d.uid, d.name = _id(uid), _id(name)
    d.portType = int(coerce(PortType, port_type, "port type"))
    d.inCurrentRoute = bool(in_route)
    d.sampleRate = float(sample_rate)
    d.channelCount = int32(channels, "channels")
    d.blockFrames = int32(block_frames, "block frames")
    with captured_lines() as lines:
        added = native.lib().LXVirtualMicrophoneAdd(byref(d))
    if not added:
        raise ValueError(f"the virtual microphone {uid!r} was refused" +
                         (f": {last_error(lines)}" if last_error(lines) else " (identifier in use)"))


def remove_microphone(uid: str) -> None:
    _ok(native.lib().LXVirtualMicrophoneRemove(_id(uid)), "remove_microphone", uid)


def set_microphone_in_route(uid: str, in_route: bool) -> None:
    _ok(native.lib().LXVirtualMicrophoneSetInRoute(_id(uid), bool(in_route)), "set_microphone_in_route", uid)


def stop_microphone_engine(uid: str) -> None:
    """Ends the running engine that captures from the port, as the platform would on its own."""
    _ok(native.lib().LXVirtualMicrophoneStopEngine(_id(uid)), "stop_microphone_engine", uid)


def audio_session_state() -> dict:
    """What the shared audio session was told: category_set, play_and_record, category_options,
    preferred_input ("" for none)."""
    state = native.LXVirtualAudioSessionState()
    _ok(native.lib().LXVirtualAudioSessionGetState(byref(state)), "audio_session_state")
    return {"category_set": state.categorySet, "play_and_record": state.playAndRecord,
            "category_options": state.categoryOptions,
            "preferred_input": state.preferredInput.decode("utf-8", "replace")}


# ---- permissions -----------------------------------------------------------------------------

def set_permission_status(kind: PermissionType | int, status: PermissionStatus | int) -> None:
    kind = coerce(PermissionType, kind, "permission type")
    status = coerce(PermissionStatus, status, "permission status")
    _ok(native.lib().LXVirtualPermissionSetStatus(int(kind), int(status)), "set_permission_status")


def set_permission_answer(kind: PermissionType | int, answer: Answer | int, delay_ms: int = 10,
                          on_another_thread: bool = True) -> None:
    """How later requests of the type are answered, after delay_ms, on a thread of the platform's
    own or (on_another_thread=False) before the request returns."""
    kind = coerce(PermissionType, kind, "permission type")
    answer = coerce(Answer, answer, "answer")
    delay_ms = int32(delay_ms, "delay")
    if delay_ms < 0:
        raise ValueError("the delay cannot be negative")
    _ok(native.lib().LXVirtualPermissionSetAnswer(int(kind), int(answer), delay_ms, bool(on_another_thread)),
        "set_permission_answer")


def permission_request_count(kind: PermissionType | int) -> int:
    kind = coerce(PermissionType, kind, "permission type")
    return native.lib().LXVirtualPermissionRequestCount(int(kind))


# ---- failures ----------------------------------------------------------------------------------

def inject_failure(device_id: str, failure: Failure | int, message: str | None = None) -> None:
    """Makes the failure happen on the device from now on, with message as the platform error's
    description, until clear_failure()."""
    failure = coerce(Failure, failure, "failure")
    result = native.lib().LXVirtualFailureSet(_id(device_id), int(failure),
                                              None if message is None else message.encode("utf-8"))
    if not result:
        raise LookupError(f"inject_failure: no virtual device {device_id!r} takes {failure.name} "
                          "(an unknown device, or a failure of the other kind of device)")


def clear_failure(device_id: str, failure: Failure | int) -> None:
    failure = coerce(Failure, failure, "failure")
    _ok(native.lib().LXVirtualFailureClear(_id(device_id), int(failure)), f"clear_failure({failure.name})", device_id)


@contextmanager
def failure(device_id: str, kind: Failure | int, message: str | None = None):
    """``with virtual.failure(id, Failure.ENGINE_START): ...`` injects it for the block."""
    inject_failure(device_id, kind, message)
    try:
        yield
    finally:
        clear_failure(device_id, kind)

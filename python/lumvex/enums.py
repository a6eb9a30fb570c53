"""The C interface's codes as Python enumerations (values from :mod:`lumvex.native`)."""

from __future__ import annotations

import enum

from . import native as n


class Status(enum.IntEnum):
    OK = n.LXStatusOk
    INVALID_ARGUMENT = n.LXStatusInvalidArgument
    REFUSED = n.LXStatusRefused


class ControlType(enum.IntEnum):
    """Kinds of camera control (Camera.controls)."""
    INTEGER = n.LXCameraControlTypeInteger
    BOOLEAN = n.LXCameraControlTypeBoolean
    MENU = n.LXCameraControlTypeMenu
    INTEGER_MENU = n.LXCameraControlTypeIntegerMenu
    BUTTON = n.LXCameraControlTypeButton


class ControlFlag(enum.IntFlag):
    """State bits of a camera control, as the device reports them now."""
    READ_ONLY = n.LXCameraControlFlagReadOnly
    INACTIVE = n.LXCameraControlFlagInactive
    VOLATILE = n.LXCameraControlFlagVolatile
    NOT_REPORTED = n.LXCameraControlFlagNotReported


class DeviceFlag(enum.IntFlag):
    """Capability bits of a camera or microphone, computed afresh at each read."""
    INTERNAL = n.LXMediaDeviceFlagInternal
    EXTERNAL = n.LXMediaDeviceFlagExternal
    MICROPHONE = n.LXMediaDeviceFlagMicrophone
    DEFAULT = n.LXMediaDeviceFlagDefault
    FRONT_FACING = n.LXMediaDeviceFlagFrontFacing
    FLASH = n.LXMediaDeviceFlagFlash
    TORCH = n.LXMediaDeviceFlagTorch
    EXPOSURE_POINT = n.LXMediaDeviceFlagExposurePoint
    FOCUS_POINT = n.LXMediaDeviceFlagFocusPoint
    EXPOSURE_LOCK = n.LXMediaDeviceFlagExposureLock
    FOCUS_LOCK = n.LXMediaDeviceFlagFocusLock
    WHITE_BALANCE_LOCK = n.LXMediaDeviceFlagWhiteBalanceLock
    EXPOSURE_MANUAL = n.LXMediaDeviceFlagExposureManual
    EXPOSURE_CONTINUOUS = n.LXMediaDeviceFlagExposureContinuous
    FOCUS_CONTINUOUS = n.LXMediaDeviceFlagFocusContinuous
    WHITE_BALANCE_CONTINUOUS = n.LXMediaDeviceFlagWhiteBalanceContinuous
    CAMERA = n.LXMediaDeviceFlagCamera


class Position(enum.IntEnum):
    """Where a device faces: cameras are FRONT or BACK, microphones UNSPECIFIED."""
    UNSPECIFIED = n.LXVirtualCameraPositionUnspecified
    BACK = n.LXVirtualCameraPositionBack
    FRONT = n.LXVirtualCameraPositionFront


class PermissionType(enum.IntEnum):
    MICROPHONE = n.LXPermissionTypeMicrophone
    CAMERA = n.LXPermissionTypeCamera


class PermissionStatus(enum.IntEnum):
    NOT_DETERMINED = n.LXPermissionStatusNotDetermined
    RESTRICTED = n.LXPermissionStatusRestricted
    DENIED = n.LXPermissionStatusDenied
    AUTHORIZED = n.LXPermissionStatusAuthorized


class DeviceChange(enum.IntEnum):
    """What changed, as lumvex.watch_device_changes tells it."""
    CAMERAS = n.LXDeviceChangeCameras
    MICROPHONES = n.LXDeviceChangeMicrophones
    DEFAULT_CAMERA = n.LXDeviceChangeDefaultCamera
    DEFAULT_MICROPHONE = n.LXDeviceChangeDefaultMicrophone


class ExposureMode(enum.IntEnum):
    CONTINUOUS = n.LXExposureModeContinuous
    LOCKED = n.LXExposureModeLocked
    MANUAL = n.LXExposureModeManual


class FocusMode(enum.IntEnum):
    CONTINUOUS = n.LXFocusModeContinuous
    LOCKED = n.LXFocusModeLocked


class WhiteBalanceMode(enum.IntEnum):
    CONTINUOUS = n.LXWhiteBalanceModeContinuous
    LOCKED = n.LXWhiteBalanceModeLocked


class FlashMode(enum.IntEnum):
    OFF = n.LXFlashModeOff
    ON = n.LXFlashModeOn
    AUTO = n.LXFlashModeAuto


class TorchMode(enum.IntEnum):
    OFF = n.LXTorchModeOff
    MAXIMUM = n.LXTorchModeMaximum


class VideoStabilizationMode(enum.IntEnum):
    OFF = n.LXVideoStabilizationModeOff
    STANDARD = n.LXVideoStabilizationModeStandard
    CINEMATIC = n.LXVideoStabilizationModeCinematic
    CINEMATIC_EXTENDED = n.LXVideoStabilizationModeCinematicExtended


class ImageFormat(enum.IntEnum):
    UNKNOWN = n.LXImageFormatUnknown
    YCBCR420 = n.LXImageFormatYCbCr420
    RGBA8888 = n.LXImageFormatRGBA8888
    BGRA8888 = n.LXImageFormatBGRA8888
    YCBCR420_VIDEO_RANGE = n.LXImageFormatYCbCr420VideoRange


class MetadataKey(enum.IntEnum):
    INTRINSIC_MATRIX = n.LXImageMetadataKeyIntrinsicMatrix
    EXPOSURE_BIAS = n.LXImageMetadataKeyExposureBias
    EXPOSURE_DURATION = n.LXImageMetadataKeyExposureDuration
    FOCAL_LENGTH = n.LXImageMetadataKeyFocalLength
    F_NUMBER = n.LXImageMetadataKeyFNumber
    BRIGHTNESS = n.LXImageMetadataKeyBrightness
    ISO = n.LXImageMetadataKeyISO


class Orientation(enum.IntEnum):
    """Turns of :meth:`Frame.rgba`; quarter turns give a height x width picture."""
    ROTATE_COUNTER_CLOCKWISE = n.LXImageOrientationRotateCounterClockwise
    ROTATE_CLOCKWISE = n.LXImageOrientationRotateClockwise
    NONE = n.LXImageOrientationNone
    ROTATE_180 = n.LXImageOrientationRotate180


# Which enumeration holds each C constant prefix (the header-coverage test walks this).
C_PREFIXES = {
    "LXStatus": Status,
    "LXCameraControlType": ControlType,
    "LXCameraControlFlag": ControlFlag,
    "LXMediaDeviceFlag": DeviceFlag,
    "LXPermissionType": PermissionType,
    "LXPermissionStatus": PermissionStatus,
    "LXDeviceChange": DeviceChange,
    "LXExposureMode": ExposureMode,
    "LXFocusMode": FocusMode,
    "LXWhiteBalanceMode": WhiteBalanceMode,
    "LXFlashMode": FlashMode,
    "LXTorchMode": TorchMode,
    "LXVideoStabilizationMode": VideoStabilizationMode,
    "LXImageFormat": ImageFormat,
    "LXImageMetadataKey": MetadataKey,
    "LXImageOrientation": Orientation,
    "LXVirtualCameraPosition": Position,
}


def coerce(enumeration, value, what: str):
    """value as a member of enumeration; ValueError naming what for anything else."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be a {enumeration.__name__}, not {type(value).__name__}")
    try:
        return enumeration(value)
    except ValueError:
        names = ", ".join(f"{m.name} ({int(m)})" for m in enumeration)
        raise ValueError(f"{what} must be one of {names}; got {value}") from None

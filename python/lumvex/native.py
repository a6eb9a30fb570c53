"""The raw C interface of liblumvex, declared once.

Every exported function is declared here, with its argument and result types, from one table
(``FUNCTIONS``); every constant of ``lumvex.h`` and ``lumvex_virtual.h`` is a module attribute under
its C name; the structures and callback types are ctypes classes under their C names. The rest of
the package is built on this module. Hosts that need a call the package does not wrap use
``native.lib()`` directly: its functions check their argument types, but not handles.

Where the library is looked for, in this order (the first that loads wins):

1. ``liblumvex.so.1`` or ``liblumvex.so`` in the package's own directory (a copy shipped with it);
2. the library that the CMake install put into the same prefix as the package;
3. when the package is run from a source tree (``python/lumvex`` beside ``include/lumvex.h``),
   that tree's default build, ``build/default/liblumvex.so``;
4. the dynamic loader's own search (``liblumvex.so.1``, then ``ctypes.util.find_library``).

When none loads, :class:`LibraryNotFoundError` (an ``ImportError``) names every place tried and why
each failed.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from ctypes import (CFUNCTYPE, POINTER, Structure, c_bool, c_char, c_char_p, c_double, c_float, c_int64,
                    c_int32, c_ssize_t, c_uint8, c_uint32, c_uint64, c_void_p)

from ._errors import LibraryNotFoundError

# ------------------------------------------------------------------------------------------------
# Constants, by their C names
# ------------------------------------------------------------------------------------------------

LXStatusOk = 0
LXStatusInvalidArgument = 1
LXStatusRefused = 2

LXMediaDeviceFlagInternal = 0x1
LXMediaDeviceFlagExternal = 0x2
LXMediaDeviceFlagMicrophone = 0x4
LXMediaDeviceFlagDefault = 0x8
LXMediaDeviceFlagFrontFacing = 0x40
LXMediaDeviceFlagFlash = 0x80
LXMediaDeviceFlagTorch = 0x100
LXMediaDeviceFlagExposurePoint = 0x200
LXMediaDeviceFlagFocusPoint = 0x400
LXMediaDeviceFlagExposureLock = 0x800
LXMediaDeviceFlagFocusLock = 0x1000
LXMediaDeviceFlagWhiteBalanceLock = 0x2000
LXMediaDeviceFlagExposureManual = 0x4000
LXMediaDeviceFlagExposureContinuous = 0x10000
LXMediaDeviceFlagFocusContinuous = 0x20000
LXMediaDeviceFlagWhiteBalanceContinuous = 0x40000
LXMediaDeviceFlagCamera = 0x80000

LXMediaDeviceStringSize = 256

LXPermissionTypeMicrophone = 1
LXPermissionTypeCamera = 2

LXPermissionStatusNotDetermined = 0
LXPermissionStatusRestricted = 1
LXPermissionStatusDenied = 2
LXPermissionStatusAuthorized = 3

LXDeviceChangeCameras = 1
LXDeviceChangeMicrophones = 2
LXDeviceChangeDefaultCamera = 3
LXDeviceChangeDefaultMicrophone = 4

LXExposureModeContinuous = 0
LXExposureModeLocked = 1
LXExposureModeManual = 2

LXFocusModeContinuous = 0
LXFocusModeLocked = 1

LXWhiteBalanceModeContinuous = 0
LXWhiteBalanceModeLocked = 1

LXFlashModeOff = 0
LXFlashModeOn = 1
LXFlashModeAuto = 2

LXTorchModeOff = 0
LXTorchModeMaximum = 100

LXVideoStabilizationModeOff = 0
LXVideoStabilizationModeStandard = 1
LXVideoStabilizationModeCinematic = 2
LXVideoStabilizationModeCinematicExtended = 3

LXImageFormatUnknown = 0
LXImageFormatYCbCr420 = 1
LXImageFormatRGBA8888 = 2
LXImageFormatBGRA8888 = 3
LXImageFormatYCbCr420VideoRange = 4

LXImageMetadataKeyIntrinsicMatrix = 1
LXImageMetadataKeyExposureBias = 2
LXImageMetadataKeyExposureDuration = 3
LXImageMetadataKeyFocalLength = 4
LXImageMetadataKeyFNumber = 5
LXImageMetadataKeyBrightness = 6
LXImageMetadataKeyISO = 7

LXCameraFormatMaxFrameRateRanges = 8

LXCameraControlTypeInteger = 1
LXCameraControlTypeBoolean = 2
LXCameraControlTypeMenu = 3
LXCameraControlTypeIntegerMenu = 4
LXCameraControlTypeButton = 5

LXCameraControlFlagReadOnly = 0x1
LXCameraControlFlagInactive = 0x2
LXCameraControlFlagVolatile = 0x4
LXCameraControlFlagNotReported = 0x8

LXImageOrientationRotateCounterClockwise = 1
LXImageOrientationRotateClockwise = 2
LXImageOrientationNone = 3
LXImageOrientationRotate180 = 4

# lumvex_virtual.h
LXVirtualContentDefault = 0
LXVirtualContentEmpty = 1

LXVirtualCameraPositionUnspecified = 0
LXVirtualCameraPositionBack = 1
LXVirtualCameraPositionFront = 2

LXVirtualMaxFrameRateRanges = 4


def LXVirtualModeBit(mode: int) -> int:
    """Bit of a virtual camera's mode mask for a platform mode number."""
    return (1 << mode) & 0xFFFFFFFF


LXVirtualExifFull = 0
LXVirtualExifNone = 1
LXVirtualExifNoISO = 2
LXVirtualExifEmptyISO = 3
LXVirtualExifSeveralISO = 4

LXVirtualPortBuiltInMic = 1
LXVirtualPortHeadsetMic = 2
LXVirtualPortLineIn = 3
LXVirtualPortBluetoothHFP = 4
LXVirtualPortUSBAudio = 5
LXVirtualPortCarAudio = 6
LXVirtualPortAirPlay = 7
LXVirtualPortOther = 8

LXVirtualAnswerGrant = 0
LXVirtualAnswerDeny = 1
LXVirtualAnswerNever = 2

LXVirtualFailureDeviceInput = 1
LXVirtualFailureSessionInput = 2
LXVirtualFailureSessionPreviewOutput = 3
LXVirtualFailureSessionPhotoOutput = 4
LXVirtualFailureConfigurationLock = 5
LXVirtualFailurePhotoCapture = 6
LXVirtualFailurePreferredInput = 20
LXVirtualFailureInputBus = 21
LXVirtualFailureInputVoiceProcessing = 22
LXVirtualFailureOutputVoiceProcessing = 23
LXVirtualFailureEngineStart = 24
LXVirtualFailureConversion = 25

# ------------------------------------------------------------------------------------------------
# Types
# ------------------------------------------------------------------------------------------------

LXStatus = c_int32
LXMediaDeviceFlags = c_int32
LXPermissionType = c_int32
LXPermissionStatus = c_int32
LXDeviceChange = c_int32
LXExposureMode = c_int32
LXFocusMode = c_int32
LXWhiteBalanceMode = c_int32
LXFlashMode = c_int32
LXTorchMode = c_int32
LXVideoStabilizationMode = c_int32
LXImageFormat = c_int32
LXImageMetadataKey = c_int32
LXImageOrientation = c_int32
LXCameraControlType = c_int32
LXCameraControlFlags = c_int32
LXVirtualContent = c_int32
LXVirtualExif = c_int32
LXVirtualPortType = c_int32
LXVirtualAnswer = c_int32
LXVirtualFailure = c_int32

LXLogHandler = CFUNCTYPE(None, c_void_p, c_char_p)
LXSampleBufferHandler = CFUNCTYPE(None, c_void_p, c_void_p)
LXDisconnectHandler = CFUNCTYPE(None, c_void_p, c_void_p)
LXPermissionHandler = CFUNCTYPE(None, c_void_p, LXPermissionStatus)
LXDeviceChangeHandler = CFUNCTYPE(None, c_void_p, c_int32)

CALLBACK_TYPES = {
    "LXLogHandler": LXLogHandler,
    "LXSampleBufferHandler": LXSampleBufferHandler,
    "LXDisconnectHandler": LXDisconnectHandler,
    "LXPermissionHandler": LXPermissionHandler,
    "LXDeviceChangeHandler": LXDeviceChangeHandler,
}


class LXStreamStatistics(Structure):
    _fields_ = [("delivered", c_uint64), ("dropped", c_uint64), ("lastDeliveryTime", c_uint64)]


class LXCameraFormat(Structure):
    _fields_ = [
        ("width", c_int32), ("height", c_int32),
        ("pixelFormat", c_char * 8),
        ("stillWidth", c_int32), ("stillHeight", c_int32),
        ("frameRateRangeCount", c_int32),
        ("minFrameRate", c_double * LXCameraFormatMaxFrameRateRanges),
        ("maxFrameRate", c_double * LXCameraFormatMaxFrameRateRanges),
    ]


class LXCameraControl(Structure):
    _fields_ = [
        ("key", c_uint32),
        ("type", c_int32),
        ("minimum", c_int64), ("maximum", c_int64), ("step", c_int64), ("defaultValue", c_int64),
        ("flags", c_int32),
        ("menuItemCount", c_int32),
        ("name", c_char * LXMediaDeviceStringSize),
    ]


class LXCameraControlMenuItem(Structure):
    _fields_ = [("index", c_int64), ("label", c_char * LXMediaDeviceStringSize)]


class LXVirtualFrameRateRange(Structure):
    _fields_ = [("minFrameRate", c_double), ("maxFrameRate", c_double)]


class LXVirtualCameraFormat(Structure):
    _fields_ = [
        ("width", c_int32), ("height", c_int32),
        ("stillWidth", c_int32), ("stillHeight", c_int32),
        ("frameRateRangeCount", c_int32),
        ("frameRateRanges", LXVirtualFrameRateRange * LXVirtualMaxFrameRateRanges),
        ("fieldOfView", c_float),
        ("minISO", c_float), ("maxISO", c_float),
        ("minExposureDuration", c_double), ("maxExposureDuration", c_double),
        ("maxZoomFactor", c_float),
    ]


class LXVirtualCameraDescription(Structure):
    _fields_ = [
        ("uniqueID", c_char_p),
        ("name", c_char_p),
        ("position", c_int32),
        ("flashAvailable", c_bool),
        ("torchAvailable", c_bool),
        ("exposurePointSupported", c_bool),
        ("focusPointSupported", c_bool),
        ("exposureModes", c_uint32),
        ("focusModes", c_uint32),
        ("whiteBalanceModes", c_uint32),
        ("intrinsicMatrixSupported", c_bool),
        ("minExposureBias", c_float), ("maxExposureBias", c_float),
        ("formatCount", c_int32),
        ("formats", POINTER(LXVirtualCameraFormat)),
        ("activeFormat", c_int32),
    ]


class LXVirtualCameraControl(Structure):
    _fields_ = [
        ("key", c_uint32),
        ("name", c_char_p),
        ("type", c_int32),
        ("minimum", c_int64), ("maximum", c_int64), ("step", c_int64), ("defaultValue", c_int64),
        ("flags", c_int32),
        ("menuItemCount", c_int32),
        ("menuLabels", POINTER(c_char_p)),
    ]


class LXVirtualCameraState(Structure):
    _fields_ = [
        ("activeFormat", c_int32),
        ("activeMinFrameDurationValue", ctypes.c_int64),
        ("activeMinFrameDurationTimescale", c_int32),
        ("activeMaxFrameDurationValue", ctypes.c_int64),
        ("activeMaxFrameDurationTimescale", c_int32),
        ("exposureMode", c_int32),
        ("exposureTargetBias", c_float),
        ("exposurePointX", c_float), ("exposurePointY", c_float),
        ("exposureDuration", c_double),
        ("iso", c_float),
        ("focusMode", c_int32),
        ("focusPointX", c_float), ("focusPointY", c_float),
        ("whiteBalanceMode", c_int32),
        ("torchMode", c_int32),
        ("torchLevel", c_float),
        ("videoZoomFactor", c_double),
        ("subjectAreaChangeMonitoring", c_bool),
        ("configurationLocked", c_bool),
        ("configurationLockCount", c_int32),
    ]


class LXVirtualCameraStatistics(Structure):
    _fields_ = [
        ("framesProduced", c_uint64),
        ("framesDropped", c_uint64),
        ("framesDelivered", c_uint64),
        ("pixelBufferAllocations", c_uint64),
        ("sessionsStarted", c_uint64),
        ("photosCaptured", c_uint64),
        ("lastPhotoFlashMode", c_int32),
        ("preferredVideoStabilizationMode", c_int32),
        ("activeVideoStabilizationMode", c_int32),
    ]


class LXVirtualMicrophoneDescription(Structure):
    _fields_ = [
        ("uid", c_char_p),
        ("name", c_char_p),
        ("portType", LXVirtualPortType),
        ("inCurrentRoute", c_bool),
        ("sampleRate", c_double),
        ("channelCount", c_int32),
        ("blockFrames", c_int32),
    ]


class LXVirtualAudioSessionState(Structure):
    _fields_ = [
        ("categorySet", c_bool),
        ("playAndRecord", c_bool),
        ("categoryOptions", c_uint32),
        ("preferredInput", c_char * LXMediaDeviceStringSize),
    ]


STRUCTURES = {cls.__name__: cls for cls in (
    LXStreamStatistics, LXCameraFormat, LXCameraControl, LXCameraControlMenuItem, LXVirtualCameraControl,
    LXVirtualFrameRateRange, LXVirtualCameraFormat, LXVirtualCameraDescription,
    LXVirtualCameraState, LXVirtualCameraStatistics, LXVirtualMicrophoneDescription,
    LXVirtualAudioSessionState)}

# ------------------------------------------------------------------------------------------------
# The functions: (name, result type, argument types), in the headers' order
# ------------------------------------------------------------------------------------------------

_p = c_void_p
_i32 = c_int32
_f32p = POINTER(c_float)
_i32p = POINTER(c_int32)
_u8p = POINTER(c_uint8)

FUNCTIONS = (
    # logging
    ("LXSetLogHandler", None, (LXLogHandler, _p)),
    # device changes
    ("LXSetDeviceChangeHandler", None, (LXDeviceChangeHandler, _p)),
    # the common device functions
    ("LXReleaseMediaDevice", LXStatus, (_p,)),
    ("LXMediaDeviceGetUniqueID", LXStatus, (_p, c_char_p)),
    ("LXMediaDeviceGetName", LXStatus, (_p, c_char_p)),
    ("LXMediaDeviceGetFlags", LXMediaDeviceFlags, (_p,)),
    ("LXMediaDeviceIsRunning", c_bool, (_p,)),
    ("LXMediaDeviceStartRunning", LXStatus, (_p, LXSampleBufferHandler, _p)),
    ("LXMediaDeviceStopRunning", LXStatus, (_p,)),
    ("LXMediaDeviceSetDisconnectHandler", LXStatus, (_p, LXDisconnectHandler, _p)),
    ("LXMediaDeviceGetStreamStatistics", c_bool, (_p, POINTER(LXStreamStatistics))),
    # permissions
    ("LXCheckPermissions", LXPermissionStatus, (LXPermissionType,)),
    ("LXRequestPermissions", None, (LXPermissionType, LXPermissionHandler, _p)),
    # cameras
    ("LXGetCameraDevices", LXStatus, (POINTER(_p), _i32, _i32p)),
    ("LXCameraDeviceFieldOfView", None, (_p, _f32p, _f32p)),
    ("LXCameraDeviceExposureBiasRange", None, (_p, _f32p, _f32p)),
    ("LXCameraDeviceExposureDurationRange", None, (_p, _f32p, _f32p)),
    ("LXCameraDeviceISORange", None, (_p, _f32p, _f32p)),
    ("LXCameraDeviceZoomRange", None, (_p, _f32p, _f32p)),
    ("LXCameraDevicePreviewResolution", None, (_p, _i32p, _i32p)),
    ("LXCameraDeviceSetPreviewResolution", None, (_p, _i32, _i32)),
    ("LXCameraDevicePhotoResolution", None, (_p, _i32p, _i32p)),
    ("LXCameraDeviceSetPhotoResolution", None, (_p, _i32, _i32)),
    ("LXCameraDeviceFrameRate", _i32, (_p,)),
    ("LXCameraDeviceSetFrameRate", None, (_p, _i32)),
    ("LXCameraDeviceExposureMode", _i32, (_p,)),
    ("LXCameraDeviceSetExposureMode", None, (_p, _i32)),
    ("LXCameraDeviceExposureBias", c_float, (_p,)),
    ("LXCameraDeviceSetExposureBias", None, (_p, c_float)),
    ("LXCameraDeviceSetExposurePoint", None, (_p, c_float, c_float)),
    ("LXCameraDeviceSetExposureDuration", None, (_p, c_float, c_float)),
    ("LXCameraDeviceFlashMode", _i32, (_p,)),
    ("LXCameraDeviceSetFlashMode", None, (_p, _i32)),
    ("LXCameraDeviceFocusMode", _i32, (_p,)),
    ("LXCameraDeviceSetFocusMode", None, (_p, _i32)),
    ("LXCameraDeviceSetFocusPoint", None, (_p, c_float, c_float)),
    ("LXCameraDeviceTorchMode", _i32, (_p,)),
    ("LXCameraDeviceSetTorchMode", None, (_p, _i32)),
    ("LXCameraDeviceVideoStabilizationMode", _i32, (_p,)),
    ("LXCameraDeviceSetVideoStabilizationMode", None, (_p, _i32)),
    ("LXCameraDeviceWhiteBalanceMode", _i32, (_p,)),
    ("LXCameraDeviceSetWhiteBalanceMode", None, (_p, _i32)),
    ("LXCameraDeviceZoomRatio", c_float, (_p,)),
    ("LXCameraDeviceSetZoomRatio", None, (_p, c_float)),
    ("LXCameraDeviceCapturePhoto", None, (_p, LXSampleBufferHandler, _p)),
    # what a camera offers
    ("LXCameraDeviceGetFormats", LXStatus, (_p, POINTER(LXCameraFormat), _i32, _i32p)),
    ("LXCameraDeviceActiveFormatIndex", c_int32, (_p,)),
    ("LXCameraDeviceSelectFormat", LXStatus, (_p, _i32, c_double)),
    ("LXCameraDeviceGetControls", LXStatus, (_p, POINTER(LXCameraControl), _i32, _i32p)),
    ("LXCameraDeviceGetControlMenu", LXStatus, (_p, c_uint32, POINTER(LXCameraControlMenuItem), _i32, _i32p)),
    ("LXCameraDeviceGetControlValue", LXStatus, (_p, c_uint32, POINTER(c_int64))),
    ("LXCameraDeviceSetControlValue", LXStatus, (_p, c_uint32, c_int64)),
    # camera images
    ("LXCameraImageData", _p, (_p,)),
    ("LXCameraImageDataSize", _i32, (_p,)),
    ("LXCameraImageFormat", _i32, (_p,)),
    ("LXCameraImageWidth", _i32, (_p,)),
    ("LXCameraImageHeight", _i32, (_p,)),
    ("LXCameraImageRowStride", _i32, (_p,)),
    ("LXCameraImageTimestamp", c_uint64, (_p,)),
    ("LXCameraImageVerticallyMirrored", c_bool, (_p,)),
    ("LXCameraImagePlaneCount", _i32, (_p,)),
    ("LXCameraImagePlaneData", _p, (_p, _i32)),
    ("LXCameraImagePlaneDataSize", _i32, (_p, _i32)),
    ("LXCameraImagePlaneWidth", _i32, (_p, _i32)),
    ("LXCameraImagePlaneHeight", _i32, (_p, _i32)),
    ("LXCameraImagePlanePixelStride", _i32, (_p, _i32)),
    ("LXCameraImagePlaneRowStride", _i32, (_p, _i32)),
    ("LXCameraImageMetadata", c_bool, (_p, LXImageMetadataKey, _f32p, _i32)),
    # microphones
    ("LXConfigureAudioSession", None, ()),
    ("LXGetAudioDevices", LXStatus, (POINTER(_p), _i32, _i32p)),
    ("LXAudioDeviceEchoCancellation", c_bool, (_p,)),
    ("LXAudioDeviceSetEchoCancellation", None, (_p, c_bool)),
    ("LXAudioDeviceSampleRate", _i32, (_p,)),
    ("LXAudioDeviceSetSampleRate", None, (_p, _i32)),
    ("LXAudioDeviceChannelCount", _i32, (_p,)),
    ("LXAudioDeviceSetChannelCount", None, (_p, _i32)),
    ("LXAudioBufferData", _p, (_p,)),
    ("LXAudioBufferSampleCount", _i32, (_p,)),
    ("LXAudioBufferSampleRate", _i32, (_p,)),
    ("LXAudioBufferChannelCount", _i32, (_p,)),
    ("LXAudioBufferTimestamp", c_uint64, (_p,)),
    # outputs
    ("LXPixelBufferOutputConvert", None,
     (POINTER(_u8p), _i32, _i32, _i32, _i32, _i32p, c_ssize_t, _i32, c_bool, _u8p, _u8p, _i32p, _i32p)),
    ("LXAudioSpectrumOutputCreate", None, (_i32, POINTER(_p))),
    ("LXAudioSpectrumOutputForward", None, (_p, _f32p, _i32, _i32, _f32p)),
    ("LXAudioSpectrumOutputRelease", None, (_p,)),
    # the virtual handset
    ("LXVirtualHandsetActivate", None, ()),
    ("LXVirtualHandsetReset", None, (LXVirtualContent,)),
    ("LXVirtualCameraAdd", c_bool, (POINTER(LXVirtualCameraDescription),)),
    ("LXVirtualCameraRemove", c_bool, (c_char_p,)),
    ("LXVirtualCameraSetDefault", c_bool, (c_char_p,)),
    ("LXVirtualCameraPostSubjectAreaChange", c_bool, (c_char_p,)),
    ("LXVirtualCameraPostDisconnection", c_bool, (c_char_p,)),
    ("LXVirtualCameraGetFormat", c_bool, (c_char_p, _i32, POINTER(LXVirtualCameraFormat))),
    ("LXVirtualCameraSetControls", c_bool, (c_char_p, POINTER(LXVirtualCameraControl), _i32)),
    ("LXVirtualCameraGetState", c_bool, (c_char_p, POINTER(LXVirtualCameraState))),
    ("LXVirtualCameraSetState", c_bool, (c_char_p, POINTER(LXVirtualCameraState))),
    ("LXVirtualCameraGetStatistics", c_bool, (c_char_p, POINTER(LXVirtualCameraStatistics))),
    ("LXVirtualCameraSetPixelFormat", c_bool, (c_char_p, c_uint32)),
    ("LXVirtualCameraEndSession", c_bool, (c_char_p,)),
    ("LXVirtualCameraSetPhotoDelay", c_bool, (c_char_p, _i32)),
    ("LXVirtualCameraSetExif", c_bool, (c_char_p, LXVirtualExif)),
    ("LXVirtualMicrophoneAdd", c_bool, (POINTER(LXVirtualMicrophoneDescription),)),
    ("LXVirtualMicrophoneRemove", c_bool, (c_char_p,)),
    ("LXVirtualMicrophoneSetInRoute", c_bool, (c_char_p, c_bool)),
    ("LXVirtualAudioSessionGetState", c_bool, (POINTER(LXVirtualAudioSessionState),)),
    ("LXVirtualMicrophoneStopEngine", c_bool, (c_char_p,)),
    ("LXVirtualPermissionSetStatus", c_bool, (LXPermissionType, LXPermissionStatus)),
    ("LXVirtualPermissionSetAnswer", c_bool, (LXPermissionType, LXVirtualAnswer, _i32, c_bool)),
    ("LXVirtualPermissionRequestCount", _i32, (LXPermissionType,)),
    ("LXVirtualFailureSet", c_bool, (c_char_p, LXVirtualFailure, c_char_p)),
    ("LXVirtualFailureClear", c_bool, (c_char_p, LXVirtualFailure)),
)

# Exported data: (name, ctypes type).
DATA = (
    ("LumvexVersionNumber", c_double),
    ("LumvexVersionString", c_char * 1),  # read up to its terminating zero
)

LIBRARY_NAMES = ("liblumvex.so.1", "liblumvex.so")

# ------------------------------------------------------------------------------------------------
# Loading
# ------------------------------------------------------------------------------------------------

_lib: ctypes.CDLL | None = None
_lib_lock = threading.Lock()
library_path: str | None = None
"""Path (or loader name) of the library in use, once loaded."""
missing_functions: tuple[str, ...] = ()
"""Functions of the table that the loaded library does not export (an older build)."""


def _candidates() -> list[str]:
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(here, name) for name in LIBRARY_NAMES]
    try:
        from . import _location  # written by the CMake install
        if _location.LIBRARY:
            found.append(os.path.normpath(os.path.join(here, _location.LIBRARY)))
    except ImportError:
        pass
    tree = os.path.dirname(os.path.dirname(here))
    if os.path.isfile(os.path.join(tree, "include", "lumvex.h")):
        found.append(os.path.join(tree, "build", "default", "liblumvex.so"))
    return found


def _open() -> ctypes.CDLL:
    global library_path
    tried = []
    for path in _candidates():
        if not os.path.exists(path):
            tried.append(f"{path}: no such file")
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as error:
            tried.append(f"{path}: {error}")
            continue
        library_path = path
        return lib
    names = list(LIBRARY_NAMES[:1])
    found = ctypes.util.find_library("lumvex")
    if found and found not in names:
        names.append(found)
    for name in names:
        try:
            lib = ctypes.CDLL(name)
        except OSError as error:
            tried.append(f"{name} through the dynamic loader: {error}")
            continue
        library_path = name
        return lib
    if not found:
        tried.append("ctypes.util.find_library('lumvex'): nothing found")
    raise LibraryNotFoundError(
        "liblumvex could not be loaded. Tried, in order:\n  " + "\n  ".join(tried) +
        "\nBuild it (cmake --preset default && cmake --build --preset default), install it "
        "(cmake --install build/default), or put its directory on LD_LIBRARY_PATH.")


def _declare(lib: ctypes.CDLL) -> None:
    global missing_functions
    missing = []
    for name, result, arguments in FUNCTIONS:
        try:
            function = getattr(lib, name)
        except AttributeError:
            missing.append(name)
            continue
        function.restype = result
        function.argtypes = arguments
    missing_functions = tuple(missing)


def lib() -> ctypes.CDLL:
    """The loaded library with every function of ``FUNCTIONS`` declared; loads it on first use."""
    global _lib
    if _lib is None:
        with _lib_lock:
            if _lib is None:
                loaded = _open()
                _declare(loaded)
                _lib = loaded
    return _lib


def has(name: str) -> bool:
    """Whether ``name`` is in the table and the loaded library exports it."""
    lib()
    return name in _DECLARED and name not in missing_functions


_DECLARED = frozenset(name for name, _, _ in FUNCTIONS)


def version_number() -> float:
    return c_double.in_dll(lib(), "LumvexVersionNumber").value


def version_string() -> str:
    address = ctypes.addressof(c_char.in_dll(lib(), "LumvexVersionString"))
    return ctypes.string_at(address).decode("utf-8", "replace")


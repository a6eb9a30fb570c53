/*
 * lumvex_virtual.h - the virtual handset: simulated cameras and microphones with real threads and
 * clocks, an authorization store and scriptable faults, so that a host can run and test against
 * Lumvex with no hardware.
 *
 * Call LXVirtualHandsetActivate() once, before the first discovery: from then on the process's
 * platform is the virtual handset, loaded with the default content below. Every function here may
 * be called from any thread. Devices are named by their identifier (camera uniqueID, microphone
 * UID); a function given an unknown identifier or a null pointer returns false and changes nothing.
 *
 * Device-change notices (LXSetDeviceChangeHandler in lumvex.h), posted by the calls that change
 * something, in this order: LXVirtualCameraAdd and LXVirtualCameraRemove post
 * LXDeviceChangeCameras, then LXDeviceChangeDefaultCamera when the default camera changed with it
 * (removing the default camera leaves none); LXVirtualCameraSetDefault posts
 * LXDeviceChangeDefaultCamera when the default changed. LXVirtualMicrophoneAdd and
 * LXVirtualMicrophoneRemove post LXDeviceChangeMicrophones, then LXDeviceChangeDefaultMicrophone when
 * the route's default input (the first port in the route, else the first port) changed with it;
 * LXVirtualMicrophoneSetInRoute posts LXDeviceChangeDefaultMicrophone when it changed that.
 * LXVirtualHandsetReset posts LXDeviceChangeCameras and LXDeviceChangeMicrophones, then each default
 * change. A call that fails posts nothing; starting a microphone (which prefers its port) is not a
 * change of the default.
 *
 * Default content
 *   Cameras, in this order:
 *   1. "virtual.camera.back", "Back Camera", position back, the default video device. Flash and
 *      torch available; exposure and focus points supported; exposure modes locked, automatic once,
 *      continuous and custom; focus and white balance modes locked, automatic once and continuous;
 *      intrinsic-matrix delivery supported. Formats (video, still, frame-rate ranges, horizontal
 *      field of view):
 *        0: 640x480,   640x480,   1-30,        69
 *        1: 640x480,   4032x3024, 1-30,        69
 *        2: 1280x720,  1280x720,  1-30 & 1-60, 63
 *        3: 1920x1080, 1920x1080, 1-30,        63   <- active, at 30 fps
 *        4: 1920x1080, 4032x2268, 1-60,        63
 *        5: 3840x2160, 3840x2160, 1-30,        63
 *   2. "virtual.camera.front", "Front Camera", position front. No flash, no torch; exposure point
 *      supported, focus point not; exposure modes locked, automatic once, continuous and custom;
 *      focus locked only; white balance locked, automatic once and continuous; no intrinsic-matrix
 *      delivery. Formats:
 *        0: 640x480,   640x480,   1-30,        70
 *        1: 1280x720,  1280x720,  1-30 & 1-60, 70   <- active, at 30 fps
 *        2: 1920x1080, 3088x2316, 1-30,        70
 *   Every format: ISO 32 to 3072, exposure duration 1/75000 s to 1 s, zoom up to 16. Exposure bias
 *   -8 to 8 EV. Initial state: exposure continuous at bias 0, 1/60 s, ISO 100; focus continuous
 *   (locked on the front camera); white balance continuous; torch off; zoom 1; points at the centre.
 *   Microphone ports, in this order:
 *   1. "virtual.mic.builtin", "Built-In Microphone", built-in microphone, in the current route,
 *      hardware 48000 Hz mono, blocks of 1024 frames.
 *   2. "virtual.mic.usb", "USB Microphone", USB audio, not in the route, hardware 44100 Hz stereo,
 *      blocks of 512 frames.
 *   Microphone audio: a started engine captures from the session's preferred input (else the first
 *   port in the route, else the first port). Its input reports the port's rate and channel count,
 *   non-interleaved 32-bit float. An audio thread of the engine's own calls the library once per
 *   block of the port's block size, at real-time pace (a late handler delays later blocks, which
 *   then follow back to back; none is dropped). Channel c carries a sine of 440 x (c + 1) Hz at
 *   amplitude 0.5, continuous across blocks from the engine's start. Voice processing (echo
 *   cancellation) on the input node halves the amplitude (-6 dB, so 0.25); on the output node it
 *   changes nothing that a microphone delivers.
 *   Host clock: audio buffer timestamps (LXAudioBufferTimestamp) are nanoseconds of
 *   CLOCK_MONOTONIC, the capture time of the block's first frame; consecutive blocks are exactly
 *   blockFrames / rate seconds apart (to the nanosecond, rounded down).
 *   Permissions: both not determined; a request is granted after 10 ms, answered on another thread.
 *   Access, as a handset enforces it (read at each start and each block; not determined counts as
 *   granted, where a handset would ask):
 *   - camera access denied or restricted: a camera start fails the way the platform fails it, the
 *     device input cannot be made, and the start logs "Lumvex Error: CameraDevice <id> failed to
 *     create device input with error: Access to the camera was denied by the user" (restricted:
 *     "... Access to the camera is restricted on this device");
 *   - microphone access denied or restricted: a microphone starts and runs as usual but captures
 *     silence, every delivered sample 0.
 *   So a host can test its own "access denied" path with LXVirtualPermissionSetStatus.
 *   Unplugged: a camera removed with LXVirtualCameraRemove gives no device input either ("The
 *   capture device is not connected"), so a start of its handle fails and ends any session it ran;
 *   a port removed with LXVirtualMicrophoneRemove is no longer an available input ("The port is not
 *   an available input"), also once a port of the same UID is added again.
 *   Route: starting a microphone makes its port the session's preferred input and the route's only
 *   input, so the other ports leave the route and lose LXMediaDeviceFlagDefault (until
 *   LXVirtualMicrophoneSetInRoute puts them back).
 *
 * Camera frames
 *   A running session makes one frame every active minimum frame duration of its device, read
 *   afresh at each frame (a frame-rate change takes effect at once), paced on CLOCK_MONOTONIC. A
 *   frame's presentation time is the moment it was due on that clock, in seconds at a timescale of
 *   1e9. The frame size is the active format's video size when the session starts. A frame that
 *   falls due while the previous one is still being delivered is dropped (framesDropped), never
 *   queued; after a stall the sensor starts afresh instead of catching up in a burst.
 *   Pixel buffers: "420f" unless LXVirtualCameraSetPixelFormat says otherwise ("420v" frames read
 *   LXImageFormatYCbCr420VideoRange). As a handset's sensors do, back and unspecified cameras store
 *   their rows bottom-up (LXCameraImageVerticallyMirrored true, photos too), front cameras
 *   top-down. Luma and chroma
 *   planes are separate allocations, 64-byte aligned, each row padded to a multiple of 64 bytes
 *   ("BGRA": one plane of 4 bytes a pixel, padded the same way; plane count 0). Every session
 *   allocates a pool of 3 buffers when it starts (pixelBufferAllocations grows by one per plane)
 *   and reuses them: streaming allocates no pixel memory, and an image's plane addresses are the
 *   pool's own.
 *   The picture, in BT.601 full-range YCbCr (video range for "420v"), for a frame of W x H:
 *   - seven vertical colour bars of W/7 pixels, left to right: white, yellow, cyan, green,
 *     magenta, red, blue;
 *   - a grey (128) vertical bar max(2, W/32 rounded down to even) pixels wide, full height, whose
 *     left edge is at x = (8 * frame index) mod W rounded down to even, clipped at the right edge;
 *   - a black (luma 0) orientation marker, a square of side max(2, H/8 rounded down to even) in the
 *     top-left corner (the corner of the first row and first column in memory);
 *   - rows 0 and 1: the frame index (low 32 bits, most significant bit first) in 32 blocks of 8
 *     pixels from x = 0, luma 255 for a one and 0 for a zero (chroma neutral there).
 *   The frame index counts the frames the sensor made in this session from 0, dropped ones
 *   included, so a dropped frame leaves a gap. "BGRA" frames show the same picture in R, G, B.
 *   Intrinsic matrix: on a camera that supports delivery, once the session's video connection has
 *   enabled it, every frame carries the propagated attachment "CameraIntrinsicMatrix": 48 bytes,
 *   three columns of three floats each padded to four, with fx = fy = (W / 2) / tan(fov / 2) in
 *   pixels (fov: the active format's horizontal field of view at session start), cx = W / 2,
 *   cy = H / 2.
 *   Exif values: every frame carries the propagated attachment "{Exif}" with the exposure in force
 *   when the frame was made: ExposureTime (the device's exposureDuration, seconds),
 *   ISOSpeedRatings (one rating, the device's iso), ExposureBiasValue (exposureTargetBias, EV), a
 *   fixed lens of FocalLength 4.25 mm and FNumber 1.8, and BrightnessValue, the APEX
 *   Bv = Av + Tv - Sv with Av = 2 log2(1.8), Tv = -log2(ExposureTime), Sv = log2(ISO / 3.125)
 *   (1/60 s at ISO 100: 2.603), left out when the time or ISO is not positive. Frames share one
 *   dictionary while these values stay the same (no allocation per frame). LXVirtualCameraSetExif
 *   can leave values out to stand in for hardware that reports less.
 *   Video stabilisation: the preview connection applies the preferred mode when it is 0 (off),
 *   1 (standard) or 2 (cinematic) and applies 0 for any other; the statistics show both for the
 *   running session and read 0 once it stops.
 *
 * Camera photos
 *   A photo output takes photos only while its session runs; a request at any other time (never
 *   started, stopped, or a session the platform ended) takes none and is not counted. A request
 *   records the moment of exposure: the capture time (CLOCK_MONOTONIC, the clock of preview
 *   frames, timescale 1e9), the Exif values above as they stand at the request, the settings'
 *   flash mode (statistics lastPhotoFlashMode) and the photo's number (photosCaptured counts the
 *   requests taken, from 0). The photo arrives after the camera's photo delay (default 50 ms,
 *   LXVirtualCameraSetPhotoDelay), on a thread of the output's own named "Lumvex photo", one photo
 *   at a time in request order. It is a pixel buffer of its own (pixelBufferAllocations grows by
 *   one per plane), in the pixel format the settings asked for ("420f"; "420v" and "BGRA" too; any
 *   other: "420f"), at the active format's high-resolution still size when the settings and the
 *   output enable high resolution (otherwise the video size), padded as preview buffers are, and
 *   showing the preview picture with the photo's number in rows 0 and 1. Its metadata holds the
 *   "{Exif}" dictionary. When the settings ask for calibration data and the camera supports
 *   intrinsic delivery, the photo carries calibration data whose intrinsic matrix is the preview
 *   one computed for the still size (fov of the active format at the request). With
 *   LXVirtualFailurePhotoCapture set, photos are still delivered, with the injected error. When the
 *   output goes (its session released), photos not yet delivered are dropped; a delivery in
 *   progress is waited for, except from inside it.
 */
#ifndef LUMVEX_VIRTUAL_H
#define LUMVEX_VIRTUAL_H

#include "lumvex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * The handset
 * ---------------------------------------------------------------------------------------------- */

/* Makes the virtual handset the process's platform, with the default content. Calling it again
 * keeps the handset as it is. */
LUMVEX_API void LXVirtualHandsetActivate(void);

typedef int32_t LXVirtualContent;
enum {
    LXVirtualContentDefault = 0, /* the default content above */
    LXVirtualContentEmpty = 1    /* no camera, no microphone port; permissions not determined */
};

/* Replaces the handset's content (cameras, ports, permissions, injected failures). The old devices go
 * away as unplugged ones do: each camera posts its disconnection notice, and a session already
 * running goes on until the host stops it. A device object discovered before keeps answering its
 * accessors with what the device was, but a start of it fails as the start of an unplugged device
 * does (a camera: "The capture device is not connected"; a microphone: "The port is not an available
 * input"), also where the new content has a device of the same unique ID: that is another device,
 * which the next discovery finds. */
LUMVEX_API void LXVirtualHandsetReset(LXVirtualContent content);

/* ------------------------------------------------------------------------------------------------
 * Cameras
 * ---------------------------------------------------------------------------------------------- */

/* Camera positions, the platform's numbers. */
enum {
    LXVirtualCameraPositionUnspecified = 0,
    LXVirtualCameraPositionBack = 1,
    LXVirtualCameraPositionFront = 2
};

/* Bits of the mode masks: one bit per platform mode number (1 << mode). Exposure: 0 locked,
 * 1 automatic once, 2 continuous, 3 custom. Focus and white balance: 0 locked, 1 automatic once,
 * 2 continuous. */
#define LXVirtualModeBit(mode) (1u << (mode))

#define LXVirtualMaxFrameRateRanges 4

/* One frame-rate range: frames per second. The range's minimum frame duration is 1 / maxFrameRate
 * (as 1/maxFrameRate for whole rates, otherwise 1000/(1000 * maxFrameRate) rounded). */
typedef struct LXVirtualFrameRateRange {
    double minFrameRate;
    double maxFrameRate;
} LXVirtualFrameRateRange;

/* One capture format. */
typedef struct LXVirtualCameraFormat {
    int32_t width, height;             /* video dimensions */
    int32_t stillWidth, stillHeight;   /* high-resolution still dimensions */
    int32_t frameRateRangeCount;       /* 0 to LXVirtualMaxFrameRateRanges */
    LXVirtualFrameRateRange frameRateRanges[LXVirtualMaxFrameRateRanges];
    float fieldOfView;                 /* horizontal, degrees */
    float minISO, maxISO;
    double minExposureDuration, maxExposureDuration; /* seconds */
    float maxZoomFactor;
} LXVirtualCameraFormat;

/* A camera to add. Strings and the format array are copied. */
typedef struct LXVirtualCameraDescription {
    const char* uniqueID;
    const char* name;
    int32_t position;
    bool flashAvailable;
    bool torchAvailable;
    bool exposurePointSupported;
    bool focusPointSupported;
    uint32_t exposureModes;      /* mask of LXVirtualModeBit */
    uint32_t focusModes;
    uint32_t whiteBalanceModes;
    bool intrinsicMatrixSupported;
    float minExposureBias, maxExposureBias;
    int32_t formatCount;
    const LXVirtualCameraFormat* formats;
    int32_t activeFormat;        /* index into formats; frames at its first range's maximum rate */
} LXVirtualCameraDescription;

/* Adds a camera at the end of the list. False for a null description or identifier, an identifier
 * in use, no format, or an active format index outside the list. Frame rates are kept as frame
 * durations over a 32-bit timescale: a minFrameRate or maxFrameRate of a counted range that is
 * not a number from 0 to 1000000 is refused too (false), with the line "Lumvex Error:
 * VirtualHandset camera <id> not added because formats[<f>].frameRateRanges[<r>].<field> <value>
 * is outside 0 to 1e+06". */
LUMVEX_API bool LXVirtualCameraAdd(const LXVirtualCameraDescription* description);
/* Removes a camera from the list and posts its disconnection notice, as unplugging would. */
LUMVEX_API bool LXVirtualCameraRemove(const char* uniqueID);
/* Makes the camera the platform's default video device; null leaves no default. */
LUMVEX_API bool LXVirtualCameraSetDefault(const char* uniqueID);
/* Posts a subject-area change notice about the camera, on the calling thread. As on hardware the
 * notice is delivered only while the camera's subject-area change monitoring is on (continuous
 * focus selected); otherwise nothing is delivered and the call still returns true. */
LUMVEX_API bool LXVirtualCameraPostSubjectAreaChange(const char* uniqueID);
/* Posts a disconnection notice about the camera, on the calling thread; the camera stays listed. */
LUMVEX_API bool LXVirtualCameraPostDisconnection(const char* uniqueID);

/* The platform state of a camera that the controls change and frames and photos show. Durations
 * are rational (value / timescale seconds). Points are in the platform's coordinates (y down).
 *
 * How a virtual camera takes changes, as hardware would:
 * - A change made while the camera is not locked for configuration (for example because
 *   LXVirtualFailureConfigurationLock refused the lock) is ignored.
 * - A value the camera cannot take leaves the setting unchanged: an unsupported exposure, focus or
 *   white balance mode; a bias outside the bias range; a custom duration or ISO outside the active
 *   format's ranges; a zoom factor below 1 or above the active format's maximum; a point of interest
 *   outside 0..1 or on a camera without that point; the torch on a camera without one; frame
 *   durations that none of the active format's frame-rate ranges allows.
 * - Automatic-once exposure and focus stay in mode 1 until changed.
 * - A new active format runs at its first range's maximum rate; zoom, custom duration and ISO are
 *   brought within its bounds.
 * - Subject-area change notices are delivered only while subject-area change monitoring is on.
 * - Frames stream at the active minimum frame duration, at the active format's video size as it
 *   was when the session started. */
typedef struct LXVirtualCameraState {
    int32_t activeFormat;
    int64_t activeMinFrameDurationValue;
    int32_t activeMinFrameDurationTimescale;
    int64_t activeMaxFrameDurationValue;
    int32_t activeMaxFrameDurationTimescale;
    int32_t exposureMode;              /* platform number */
    float exposureTargetBias;
    float exposurePointX, exposurePointY;
    double exposureDuration;           /* seconds */
    float iso;
    int32_t focusMode;                 /* platform number */
    float focusPointX, focusPointY;
    int32_t whiteBalanceMode;          /* platform number */
    int32_t torchMode;                 /* 0 off, 1 on */
    float torchLevel;
    double videoZoomFactor;
    bool subjectAreaChangeMonitoring;
    bool configurationLocked;          /* true while the device is locked for configuration */
    int32_t configurationLockCount;    /* lockForConfiguration calls granted so far */
} LXVirtualCameraState;

/* Copies the camera's format at index (0-based, in the platform's order) into format. False for an
 * index outside the camera's list. */
LUMVEX_API bool LXVirtualCameraGetFormat(const char* uniqueID, int32_t index, LXVirtualCameraFormat* format);

/* Controls beyond the handset's modes, as a webcam reports them (see LXCameraDeviceGetControls).
 * Every virtual camera has these, by V4L2 control id:
 *   0x00980900 "Brightness"               integer -64 to 64, default 0
 *   0x00980918 "Power Line Frequency"     menu 0 "Disabled", 1 "50 Hz", 2 "60 Hz", default 1
 *   0x0098090c "White Balance, Automatic" boolean, default 1 (cameras with continuous and locked
 *                                         white balance): the white balance mode, continuous or locked
 *   0x009a0901 "Auto Exposure"            menu 1 "Manual Mode", 3 "Aperture Priority Mode" (cameras
 *                                         with custom exposure): custom exposure, or continuous
 *   0x009a0902 "Exposure Time, Absolute"  integer, 100 us units, the active format's exposure range;
 *                                         inactive unless the exposure is custom; sets a custom
 *                                         exposure of that duration at the current ISO
 *   0x009a090d "Zoom, Absolute"           integer 100 to 100 x the active format's largest zoom:
 *                                         the zoom factor x 100
 *   0x009a0910 "Privacy"                  boolean, read-only and volatile, 0
 *   0x009a0917 "ISO Sensitivity"          integer menu 0 "100", 1 "200", 2 "400", 3 "800", default 0
 *   0x009a091c "Auto Focus, Start"        button (cameras with automatic-once focus): focuses once
 * Those tied to a mode read the device's state, so a change through either reads back through both;
 * the others keep their value on the camera. A camera may also be given controls of its own: */
typedef struct LXVirtualCameraControl {
    uint32_t key;                  /* not a key of the list above, nor repeated */
    const char* name;              /* copied */
    int32_t type;                  /* an LXCameraControlType */
    int64_t minimum, maximum, step, defaultValue; /* step below 1 counts as 1 */
    int32_t flags;                 /* LXCameraControlFlagReadOnly, Inactive, Volatile */
    int32_t menuItemCount;         /* menus: items minimum, minimum + 1, ... */
    const char** menuLabels;       /* menus: menuItemCount labels, copied */
} LXVirtualCameraControl;

/* Replaces the camera's own controls (listed after the ones above, values at their defaults);
 * count 0 removes them. False, nothing changed, for an unknown camera, a negative count, or a
 * control with a null name or label, an unknown type or a key in use. */
LUMVEX_API bool LXVirtualCameraSetControls(const char* uniqueID, const LXVirtualCameraControl* controls,
                                           int32_t count);

/* Reads the camera's state. */
LUMVEX_API bool LXVirtualCameraGetState(const char* uniqueID, LXVirtualCameraState* state);
/* Overwrites the camera's state (configurationLocked and configurationLockCount are not written),
 * as if the platform had changed on its own. */
LUMVEX_API bool LXVirtualCameraSetState(const char* uniqueID, const LXVirtualCameraState* state);

/* Counters of a camera's frame production since it was added. */
typedef struct LXVirtualCameraStatistics {
    uint64_t framesProduced;       /* frames the sensor made while a session ran */
    uint64_t framesDropped;        /* dropped because the previous one was still being delivered */
    uint64_t framesDelivered;      /* handed to the output's delegate */
    uint64_t pixelBufferAllocations; /* pixel memory allocations (a pool fills once per session;
                                        each photo makes its own) */
    uint64_t sessionsStarted;
    uint64_t photosCaptured;       /* photo requests taken by a running session */
    int32_t lastPhotoFlashMode;    /* flash mode of the latest photo request's settings, -1 none */
    int32_t preferredVideoStabilizationMode; /* of the running preview connection, 0 none */
    int32_t activeVideoStabilizationMode;
} LXVirtualCameraStatistics;

LUMVEX_API bool LXVirtualCameraGetStatistics(const char* uniqueID,
                                             LXVirtualCameraStatistics* statistics);

/* Pixel format of the camera's frames, as a four-character code: "420f" (0x34323066, the default),
 * "420v" (0x34323076, video range), "BGRA" (0x42475241). Takes effect at the next session start;
 * it decides what the camera delivers, whatever format the output asked for. Any other code:
 * false, nothing changed. */
LUMVEX_API bool LXVirtualCameraSetPixelFormat(const char* uniqueID, uint32_t fourCharCode);
/* Ends the camera's running session as the platform would on its own (an interruption, say): the
 * session stops delivering and reports not running. The camera object keeps that session (it is
 * not running, no handler is called) until a stop, a new start or its release. It acts on the
 * latest session started on the camera; true also when none runs. */
LUMVEX_API bool LXVirtualCameraEndSession(const char* uniqueID);
/* Delay between a photo request and its delivery, milliseconds (default 50, like the processing
 * time of a phone camera); negative: false, nothing changed. Takes effect at the next request. */
LUMVEX_API bool LXVirtualCameraSetPhotoDelay(const char* uniqueID, int32_t milliseconds);

/* What the "{Exif}" dictionary of the camera's frames and photos holds, to stand in for hardware
 * that reports less (see "Exif values" above). */
typedef int32_t LXVirtualExif;
enum {
    LXVirtualExifFull = 0,         /* every value (the default) */
    LXVirtualExifNone = 1,         /* no "{Exif}" dictionary at all */
    LXVirtualExifNoISO = 2,        /* every value but ISOSpeedRatings */
    LXVirtualExifEmptyISO = 3,     /* ISOSpeedRatings is an empty array */
    LXVirtualExifSeveralISO = 4    /* ISOSpeedRatings holds ISO, 2 x ISO and 4 x ISO */
};
/* Sets the Exif content of the camera's frames (from the next frame) and photos (from the next
 * request). Any other code: false, nothing changed. */
LUMVEX_API bool LXVirtualCameraSetExif(const char* uniqueID, LXVirtualExif content);

/* ------------------------------------------------------------------------------------------------
 * Microphone ports and the audio session
 * ---------------------------------------------------------------------------------------------- */

/* Port types. */
typedef int32_t LXVirtualPortType;
enum {
    LXVirtualPortBuiltInMic = 1,
    LXVirtualPortHeadsetMic = 2,
    LXVirtualPortLineIn = 3,
    LXVirtualPortBluetoothHFP = 4,
    LXVirtualPortUSBAudio = 5,
    LXVirtualPortCarAudio = 6,
    LXVirtualPortAirPlay = 7,      /* an input type outside the internal and external lists */
    LXVirtualPortOther = 8
};

/* A microphone port to add. Strings are copied. */
typedef struct LXVirtualMicrophoneDescription {
    const char* uid;
    const char* name;
    LXVirtualPortType portType;
    bool inCurrentRoute;
    double sampleRate;        /* hardware rate, Hz; 0 makes the input bus unavailable */
    int32_t channelCount;     /* hardware channel count */
    int32_t blockFrames;      /* frames per captured block; 0 chooses 1024 */
} LXVirtualMicrophoneDescription;

/* Adds a port at the end of the available inputs. False for a null description or UID, or a UID in
 * use. */
LUMVEX_API bool LXVirtualMicrophoneAdd(const LXVirtualMicrophoneDescription* description);
/* Removes a port from the available inputs and the route. */
LUMVEX_API bool LXVirtualMicrophoneRemove(const char* uid);
/* Puts the port into the current route, or takes it out. */
LUMVEX_API bool LXVirtualMicrophoneSetInRoute(const char* uid, bool inRoute);

/* What the shared audio session was told. */
typedef struct LXVirtualAudioSessionState {
    bool categorySet;             /* setCategory was called */
    bool playAndRecord;           /* the category was play-and-record */
    uint32_t categoryOptions;     /* options of the last setCategory */
    char preferredInput[LXMediaDeviceStringSize]; /* UID of the preferred input, "" for none */
} LXVirtualAudioSessionState;

LUMVEX_API bool LXVirtualAudioSessionGetState(LXVirtualAudioSessionState* state);

/* Ends the running engine that captures from the port, as the platform would on its own: once it
 * returns no further block is delivered (called from a handler, the current one is the last), and
 * the microphone reads not running until it is started or stopped again. The ended engine lets go
 * of its sink, so a released microphone that the platform stopped is freed. */
LUMVEX_API bool LXVirtualMicrophoneStopEngine(const char* uid);

/* ------------------------------------------------------------------------------------------------
 * Permissions
 * ---------------------------------------------------------------------------------------------- */

/* Sets the status that LXCheckPermissions reads for the type (1 microphone, 2 camera). */
LUMVEX_API bool LXVirtualPermissionSetStatus(LXPermissionType type, LXPermissionStatus status);

/* How the next requests of the type are answered. */
typedef int32_t LXVirtualAnswer;
enum {
    LXVirtualAnswerGrant = 0,  /* granted; the status becomes authorized */
    LXVirtualAnswerDeny = 1,   /* refused; the status becomes denied */
    LXVirtualAnswerNever = 2   /* never answered (the handler is not called) */
};

/* Sets the answer to later requests: after delayMilliseconds, on a thread of the platform's own
 * (onAnotherThread) or on the requesting thread before the request returns. */
LUMVEX_API bool LXVirtualPermissionSetAnswer(LXPermissionType type, LXVirtualAnswer answer,
                                             int32_t delayMilliseconds, bool onAnotherThread);
/* Number of requests of the type the platform has received. */
LUMVEX_API int32_t LXVirtualPermissionRequestCount(LXPermissionType type);

/* ------------------------------------------------------------------------------------------------
 * Failures
 * ---------------------------------------------------------------------------------------------- */

typedef int32_t LXVirtualFailure;
enum {
    /* cameras */
    LXVirtualFailureDeviceInput = 1,          /* the device input cannot be created */
    LXVirtualFailureSessionInput = 2,         /* the session refuses the input */
    LXVirtualFailureSessionPreviewOutput = 3, /* the session refuses the preview output */
    LXVirtualFailureSessionPhotoOutput = 4,   /* the session refuses the photo output */
    LXVirtualFailureConfigurationLock = 5,    /* lockForConfiguration is refused */
    LXVirtualFailurePhotoCapture = 6,         /* photos are delivered with an error */
    /* microphones */
    LXVirtualFailurePreferredInput = 20,      /* setPreferredInput reports an error */
    LXVirtualFailureInputBus = 21,            /* the input node reports no format (0 Hz, 0 channels) */
    LXVirtualFailureInputVoiceProcessing = 22,  /* voice processing on the input node fails (keyed,
                                                   like every microphone failure, by the UID of the
                                                   port the engine captures from) */
    LXVirtualFailureOutputVoiceProcessing = 23, /* voice processing on the output node fails */
    LXVirtualFailureEngineStart = 24,         /* the engine does not start */
    LXVirtualFailureConversion = 25           /* every conversion reports an error */
};

/* Makes the failure happen on the device (camera uniqueID or microphone UID) from now on, with
 * message as the platform error's description (null: a generic one), until it is cleared. False,
 * nothing set, for an unknown failure code, or an identifier that names no listed camera (camera
 * failures, 1 to 6) or no available port (microphone failures, 20 to 25), "" included. A failure
 * stays set when its device is removed, and LXVirtualHandsetReset clears every failure. */
LUMVEX_API bool LXVirtualFailureSet(const char* deviceID, LXVirtualFailure failure,
                                    const char* message);
/* Clears one failure of the device. False, nothing changed, under the same rules as
 * LXVirtualFailureSet, except that a failure still set on a device since removed is cleared (true). */
LUMVEX_API bool LXVirtualFailureClear(const char* deviceID, LXVirtualFailure failure);

#ifdef __cplusplus
}
#endif

#endif /* LUMVEX_VIRTUAL_H */

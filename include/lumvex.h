/*
 * lumvex.h - cameras and microphones for a host application, through a flat C interface.
 *
 * Lifecycle
 *   1. Permissions: LXCheckPermissions / LXRequestPermissions.
 *   2. Discover:    LXGetCameraDevices / LXConfigureAudioSession + LXGetAudioDevices. The host owns
 *                   one reference per handle written into its array.
 *   3. Configure:   camera controls (LXCameraDevice...), microphone settings (LXAudioDevice...),
 *                   LXMediaDeviceSetDisconnectHandler.
 *   4. Start:       LXMediaDeviceStartRunning(device, handler, context). Every preview frame (camera)
 *                   or block of converted audio (microphone) reaches the handler as a borrowed handle.
 *   5. Stop:        LXMediaDeviceStopRunning. Once it returns, no handler of that session runs.
 *   6. Release:     LXReleaseMediaDevice, once for every reference the host owns.
 *
 * Threads
 *   "any thread"       the function may be called from any thread, several at once.
 *   "delivery thread"  a thread of the library's or the platform's on which a handler runs:
 *                      a camera's serial delivery queue (preview images), the platform's photo
 *                      thread (photos), the platform's audio thread (audio buffers), the thread that
 *                      posts a platform notice (disconnection), or the thread on which the platform
 *                      answers a permission request.
 *   Every exported function may be called from any thread, handlers included, unless its comment
 *   says otherwise. A handler may stop its own device: the camera's lock is recursive.
 *
 * Handles
 *   A handle is an opaque pointer to a reference-counted library object (camera, microphone, camera
 *   image, audio buffer); the pointer is the object's identity. A null handle, or a handle of the
 *   wrong kind (an image given to a camera function, say), takes the function's documented null
 *   path: nothing happens and zeros, false or null come back. Handles that were never issued by the
 *   library, or that were released, cannot be detected and must not be passed.
 *
 * Log lines
 *   Progress lines begin "Lumvex: ", failure lines "Lumvex Error: ". By default each line is written
 *   to standard error; LXSetLogHandler hands them to the host instead.
 *
 * Which devices (the platform)
 *   One platform per process, chosen at the first call that needs it (a discovery, a permission
 *   check) and kept for the life of the process, in this order:
 *     1. LXVirtualHandsetActivate (lumvex_virtual.h), when called before: the virtual handset;
 *     2. the environment variable LUMVEX_PLATFORM, where set: "pipewire", "direct" (V4L2 cameras and
 *        ALSA microphones) or "virtual" (the virtual handset, as LXVirtualHandsetActivate makes it);
 *        another value is ignored, with the line "Lumvex Error: LUMVEX_PLATFORM=<value> is none of
 *        pipewire, direct, virtual: it is ignored";
 *     3. PipeWire, when libpipewire loads and a PipeWire daemon answers, or inside a Flatpak sandbox
 *        (cameras then come through the camera portal);
 *     4. direct, otherwise.
 *   One line says which and why: "Lumvex: Platform <pipewire|direct|virtual>: <why>", the why being
 *   "LUMVEX_PLATFORM=<value>", "a PipeWire daemon answers", "inside a Flatpak sandbox, cameras come
 *   through the camera portal", or why PipeWire is not used ("no PipeWire daemon", "libpipewire not
 *   installed", "libpipewire could not be loaded: <the loader's reason>"). A PipeWire daemon that
 *   starts later is not used by a process that chose direct.
 *
 * Cameras on Linux without PipeWire (V4L2, the direct platform)
 *   - Cameras are the nodes /dev/video* in the order of their numbers whose device capabilities
 *     hold video capture and streaming (metadata and output nodes are left out).
 *     LUMVEX_V4L2_DEVICES, a colon-separated list of node paths, replaces that scan; the first
 *     discovery then logs "Lumvex: V4L2 nodes from LUMVEX_V4L2_DEVICES: <list>". A discovery that
 *     finds no camera logs "Lumvex: No V4L2 camera: no video node" (or "... no video capture node
 *     opens"), again only after one was found. Every discovery looks afresh: a camera plugged in
 *     later is in the next one.
 *   - The unique ID is "v4l2:<bus info>:<card>" from VIDIOC_QUERYCAP (for USB the bus info is the
 *     port path, so the ID stays across reboots and replugging into the same port, and never holds
 *     the node number); a second capture node with the same bus info and card adds "#2" (and so on,
 *     in node order); it holds the card's spaces as they are. The name is the card; the position
 *     unspecified; the default is the first.
 *   - Formats: each size of each pixel format the node lists (NV12, YUYV, YU12, MJPEG, JPEG), with
 *     the frame rates it lists for it; a range of sizes stands for its largest (and the node's
 *     current size inside it), a range of rates for its fastest; a node that lists no rate runs at
 *     its current streaming rate, else at 30. Still size, field of view, ISO and frames as for
 *     PipeWire (above): NV12 without a copy (the planes are the driver's MMAP buffers, queued back
 *     when the image is done), the rest converted once by the same converter. Times are the
 *     driver's buffer times where it says they are CLOCK_MONOTONIC, else the time the frame was
 *     dequeued.
 *   - Controls: the V4L2 controls of the same meaning as PipeWire's (auto exposure, absolute
 *     exposure time, continuous auto focus, auto white balance, absolute zoom, flash LED mode),
 *     mapped the same way, read back from the driver with VIDIOC_G_CTRL; LXCameraDeviceGetControls
 *     lists every integer (64-bit ones included), boolean, menu, integer-menu and button control the
 *     node reports, by its V4L2 id, through VIDIOC_QUERY_EXT_CTRL (VIDIOC_QUERYCTRL on drivers
 *     without it), with the flags the driver reports at that moment (read-only, inactive, volatile);
 *     values are read and set with VIDIOC_G_EXT_CTRLS / VIDIOC_S_EXT_CTRLS (the single-control calls
 *     where those are missing), always from the driver, so no control event is subscribed to.
 *   - Threads: a camera's stream waits on its node and delivers on the camera's own delivery thread
 *     (one thread per start, as everywhere); MMAP buffers, no DMA-BUF export (nothing here would
 *     take a DMA-BUF descriptor).
 *   - A node held by another process fails the start with "Lumvex Error: CameraDevice %s failed to
 *     start streaming: the camera is busy: another process is using it". A camera whose node goes
 *     (while streaming; or, without LUMVEX_V4L2_DEVICES, when /dev loses its node) posts its
 *     disconnect handler once, on a thread of the library's, and its session ends.
 *   - Permissions: authorized when a capture node opens; denied when nodes answer EACCES and none
 *     opens ("Lumvex Error: V4L2 node <path> cannot be opened: permission denied (the user is not in
 *     the video group)", once per node); restricted when there is no node.
 *   - Microphones on the direct platform come from ALSA.
 *
 * Cameras on Linux (PipeWire)
 *   libpipewire-0.3 is loaded at run time (dlopen of libpipewire-0.3.so.0 on first use), so
 *   liblumvex loads and works without it: without it, or without a daemon that answers
 *   (libpipewire's own lookup: PIPEWIRE_REMOTE, XDG_RUNTIME_DIR), the process takes the direct
 *   platform (V4L2 and ALSA, "Lumvex: Platform direct: " and the reason below), except inside a
 *   Flatpak sandbox, which stays on PipeWire ("Lumvex: Platform pipewire: inside a Flatpak
 *   sandbox, cameras come through the camera portal"; below). Where
 *   LUMVEX_PLATFORM=pipewire asks for PipeWire all the same, there is no camera and no microphone,
 *   and the first discovery of cameras or of microphones logs "Lumvex: The machine's cameras and
 *   microphones are not available: " and the reason, once: "libpipewire not installed" (no
 *   libpipewire-0.3.so.0 where the loader looks), "libpipewire could not be loaded: " with the
 *   loader's own message (dlerror: a corrupt file, a missing dependency, another architecture),
 *   "libpipewire lacks <function>", or "no PipeWire daemon". A daemon that comes back is used by the
 *   next discovery.
 *   - Cameras are the graph's Video/Source nodes, in the order they appeared. The unique ID is the
 *     node's node.name (stable across runs, daemon restarts and replugging); the name its
 *     node.description, else node.nick, else node.name; front-facing when api.libcamera.location
 *     is "front". The default camera is the session manager's default.video.source, else the first.
 *   - Formats: each size and pixel format the node offers (NV12, YUY2, I420, MJPEG), with its frame
 *     rates (a range counts as its top rate). A photo is a copy of the next preview frame, so the
 *     photo resolution is the preview resolution. Field of view 0, ISO range 0 to 0 and no
 *     intrinsic matrix: a node reports no lens geometry and none is made up.
 *   - Frames are bi-planar 4:2:0 in the colour range their producer states (the format's
 *     colorRange): NV12, YUY2 and I420 are video range ("420v", LXImageFormatYCbCr420VideoRange:
 *     luma 16 to 235, as cameras send) unless the format says full range ("420f",
 *     LXImageFormatYCbCr420); MJPEG is full range ("420f", as JPEG defines it). NV12 is passed
 *     without a copy, the planes being the stream's own buffers (but see below); YUY2, I420 and MJPEG are converted
 *     once, keeping their range. LXPixelBufferOutputConvert takes either format code as the image
 *     reports it. Times are the camera's buffer times on CLOCK_MONOTONIC.
 *   - Row order: frames come top-down (LXCameraImageVerticallyMirrored false) whatever the
 *     camera's position, unless the node sends a video transform (SPA_META_VideoTransform, which
 *     PipeWire's libcamera source sets from the sensor's mounting). Every transform is a turn, or a
 *     top-to-bottom flip followed by a turn: the flip is the image's mirror flag; the turn, which an
 *     image cannot carry, is logged once a session (and again when it changes) as "Lumvex: Camera
 *     <id> sends frames with video transform <name>: images carry its flip (mirror true|false);
 *     orientation <n> of LXPixelBufferOutputConvert completes the picture", <name> being SPA's
 *     (90, 180, 270, Flipped, Flipped90, Flipped270; Flipped180 is a flip alone and is not logged).
 *     Passing that orientation with the image's mirror flag gives the upright picture.
 *     A frame's planes stay readable until its image ends (the handler returns), whatever the
 *     producer does meanwhile (an unplug, a new format): the library holds a mapping of its own of
 *     every stream buffer (memory behind a file descriptor mapped from it; memory that the daemon
 *     allocated for the link, as GStreamer's pipewiresink gives, mapped a second time), so nothing
 *     the frame points at is unmapped under the handler, and no pixel is copied for it.
 *   - Controls, from the node's V4L2 controls where it has them ("Auto Exposure",
 *     "Exposure Time, Absolute", "Focus, Automatic Continuous", "White Balance, Automatic",
 *     "Zoom, Absolute", "LED Mode"): exposure continuous or manual (no locked mode, no bias, no
 *     point of interest), focus and white balance continuous or locked, zoom as the control's value
 *     over its minimum, torch. A camera without a control reads as a fixed one (exposure and white
 *     balance continuous, focus locked, zoom 1, torch off) and ignores the setter. Values are read
 *     back from the node; a node that does not report them (PipeWire 0.3's V4L2 source reports
 *     none) reads the value last set through this process, else the control's default. Flash and
 *     stabilisation: none. A photo's Exif dictionary holds the exposure time when it is set by
 *     hand, and nothing the node does not report.
 *   - A start links the camera's node to a stream of the library's. A link whose buffers come
 *     without memory (a PipeWire 0.3 daemon fault with producers that allocate their own buffers:
 *     seen with a session manager running, and with GStreamer's pipewiresink for MJPEG linked right
 *     after it appears) is made again, up to 5 times, the camera's node being suspended in between
 *     when no other link uses it (the daemon keeps a producer's buffers until then); a camera whose
 *     buffers never get memory does not start, and the log says "Lumvex Error: CameraDevice <id>
 *     failed to start streaming: the camera's buffers came without memory".
 *   - A start waits at most 3 s for the camera's first buffers (a USB camera can take a second or
 *     two to power up); one that sends none by then does not start ("Lumvex Error: CameraDevice
 *     <id> failed to start streaming: the camera did not start streaming within 3 s"). A camera
 *     that goes while it starts ends the wait at once ("... the camera went away while it was
 *     starting"), and one that does not stream the format ends it as soon as the link says so. A
 *     start that fails logs its error line and never "started preview". Frames of more than 16384
 *     pixels a side are not taken: such a format does not start ("... its WxH frames are larger
 *     than this library takes (16384 pixels a side)").
 *   - A camera that changes its format while streaming (a size or pixel format the library did
 *     not ask for) is followed: from then on each image has the new size, the log says "Lumvex:
 *     CameraDevice <id> streams WxH FORMAT now: the camera changed its format", and the camera's
 *     formats and active format stay as discovered until the next discovery. A change to
 *     something the library cannot read, or a link that fails while streaming, ends the session as
 *     an unplug does (the disconnect handler is posted), with one "Lumvex Error: CameraDevice <id>
 *     stopped streaming: ..." line.
 *   - Whatever a producer sends, the host sees only whole frames in memory that stays readable.
 *     Frames flagged corrupted (the chunk's or the header's flag), frames whose data lies beyond
 *     their buffer's real memory (a memfd shorter than it declares), shorter than a frame, or that
 *     cannot be decoded (a damaged JPEG) are dropped and counted in
 *     LXMediaDeviceGetStreamStatistics; the first of each kind in a session is logged ("Lumvex
 *     Error: CameraDevice <id> dropped a frame: <why> (frames dropped for this reason are only
 *     counted from now on)"). MJPEG of any chroma subsampling libjpeg-turbo decodes (4:2:0, 4:2:2,
 *     4:4:4, 4:4:0, 4:1:1, grey) is converted to 4:2:0. Buffer memory that can shrink under the
 *     library (a memfd not sealed against shrinking) is never mapped: its frames are read into a
 *     buffer of the library's (one copy), and a frame whose memory has gone is dropped as above;
 *     sealed memfds, the daemon's own buffers and dmabufs are read in place.
 *   - Planes always describe themselves truly: the chroma plane is (width+1)/2 pairs wide and
 *     (height+1)/2 rows high, and every plane's row stride holds its width times its pixel
 *     stride. NV12 whose rows are shorter than that (an odd width at a stride of the width, as
 *     some producers send) is copied into a padded buffer, its missing last Cr repeating the one
 *     before it; every other NV12 frame is passed without a copy. A producer that gives no stride
 *     (GStreamer's pipewiresink) has its frame's layout found from the frame's size (tight rows,
 *     or GStreamer's rows rounded up to 4 bytes).
 *   - Every control of the node's PropInfo is listed by LXCameraDeviceGetControls (integers,
 *     booleans and menus with their labels; controls of other value types, such as libcamera's
 *     floating-point ones, are left out), keyed by its V4L2 control id (PipeWire numbers the V4L2
 *     controls it has no property of its own for SPA_PROP_START_CUSTOM + the id, and gives
 *     brightness, contrast, saturation, hue, gamma, exposure, gain and sharpness properties of its
 *     own: both come back as the V4L2 id), else by the node's own property id. A node reports no
 *     read-only or inactive state; a control whose value its Props do not hold has
 *     LXCameraControlFlagNotReported and reads as the settings above do. Listing reads the node's
 *     Props once. Pixel formats of LXCameraDeviceGetFormats are "NV12", "YUY2", "I420" and "MJPG";
 *     a frame-rate range keeps its lowest rate.
 *   - A camera whose node goes (unplugged) or whose daemon goes posts its disconnect handler once,
 *     on a thread of the library's; its session ends (LXMediaDeviceIsRunning reads false from the
 *     notice on) and no preview or photo handler of it runs after: a handler already running when
 *     the camera goes returns before the notice is posted. LXMediaDeviceStopRunning tidies up.
 *   - Permissions: LXCheckPermissions reads authorized while a daemon accepts this process,
 *     restricted when there is none; LXRequestPermissions answers at once (on another thread) with
 *     that. Inside a Flatpak sandbox, the camera portal decides (below).
 *
 * Cameras inside a Flatpak sandbox (the camera portal)
 *   Inside a sandbox (/.flatpak-info exists, or the environment variable LUMVEX_SANDBOX=flatpak,
 *   logged as "Lumvex: LUMVEX_SANDBOX=flatpak: running as inside a Flatpak sandbox"), cameras go
 *   through the desktop's camera portal (org.freedesktop.portal.Camera on the session bus, through
 *   libdbus-1, loaded at run time like libpipewire).
 *   - LXCheckPermissions (camera): not determined until a request is answered (a round trip to the
 *     portal); restricted when the portal's IsCameraPresent is false ("Lumvex: The camera portal
 *     reports no camera: camera access is restricted", once), or when the portal cannot be reached:
 *     "Lumvex: The camera portal is not available (REASON): camera access is restricted", once,
 *     REASON being "no session bus", "the session bus does not answer" (no answer within 2 s),
 *     "no camera portal on the session bus", "the camera portal does not answer" or "libdbus-1 not
 *     installed"; an unreachable portal stays so for the process. After an answer: authorized
 *     (granted) or denied (refused or cancelled), for the process.
 *   - LXRequestPermissions (camera) calls AccessCamera and waits for the Response signal on a
 *     thread of the library's ("Lumvex Portal"), where the handler runs, once: 0 (granted) gives
 *     authorized; 1 (cancelled) and 2 (refused) give denied. Every request asks the portal (which
 *     answers at once for a decision it keeps). A restricted camera is answered denied at once, and
 *     the portal is not asked. A portal that does not answer within the request timeout (60 s; the
 *     environment variable LUMVEX_PORTAL_TIMEOUT, in milliseconds from 1 to 3600000, changes it)
 *     gets its request closed, logs "Lumvex Error: The camera portal did not answer the camera
 *     request within N ms", and the handler gets denied; the status stays not determined.
 *   - Discovery finds no camera until access is authorized (logged once: "Lumvex: Cameras in a
 *     Flatpak sandbox go through the camera portal: no camera until camera access is authorized").
 *     Then the cameras' connection is the descriptor OpenPipeWireRemote hands over; discovery,
 *     formats, controls, streaming and disconnection work as above. When that connection dies, each
 *     camera on it posts its disconnect handler once, and the next discovery asks the portal for a
 *     new one.
 *
 * Microphones on Linux (PipeWire)
 *   The same connection, loading and permissions as cameras (above). Inside a Flatpak sandbox
 *   microphones use PipeWire's own socket where the sandbox exposes it (the app's manifest has
 *   finish-args --filesystem=xdg-run/pipewire-0), since the camera portal's connection carries
 *   cameras only; where it does not, microphone access reads restricted, there is no microphone, and
 *   the first use logs "Lumvex: Microphones in a Flatpak sandbox need PipeWire's socket, which this
 *   sandbox does not expose (REASON): the app's manifest needs finish-args
 *   --filesystem=xdg-run/pipewire-0".
 *   - Microphones are the graph's Audio/Source and Audio/Source/Virtual nodes (the latter is what
 *     PipeWire's loopback, echo-cancel and filter-chain modules make), in the order they appeared
 *     (monitors of sinks are not microphones). The unique ID is the node's node.name; the name its
 *     node.description, else node.nick, else node.name. Flags, from the node's properties, and for
 *     what the node lacks its device object's (device.id): device.bus "usb" or "bluetooth",
 *     device.form-factor "headset", "headphone" or "line": External; device.form-factor
 *     "internal" or device.bus "pci": Internal; anything else: neither. Default (0x8): the
 *     route's input, which is the input this process last started (while it is there), else the
 *     session manager's default.audio.source, else the first microphone.
 *   - LXConfigureAudioSession changes nothing: categories and their options mean nothing here.
 *     Starting a microphone steers this process's streams only; the machine's default input does
 *     not change. A start whose microphone has gone logs its "failed to set input port" line.
 *   - Audio is captured in the node's own format (its rate and channel count, 32-bit float) with
 *     PipeWire's resampling and remixing off, and converted once to the rate and channel count
 *     asked for. The node's format is its Format when it runs, else its first raw audio
 *     EnumFormat (a value inside a choice gives its default; a rate range or list that offers the
 *     graph's rate gives that), else its audio.channels; a node that names no rate (it follows the
 *     graph) runs at the graph's: the settings metadata's clock.force-rate, else its clock.rate,
 *     else the daemon's default.clock.rate. With a session manager running (a WirePlumber or
 *     pipewire-media-session client), the stream names its node (target.object, the node's
 *     object.serial) and the session manager links it. With none, the library links the node's
 *     ports to its stream's itself, channel by channel; a node whose ports do not exist yet (an
 *     adapter that no session manager has configured, such as a loopback module's source) gets
 *     its port configuration from the library, as a session manager would set it (one 32-bit
 *     float port per channel); a node that still makes no ports fails the start with "failed to
 *     start recording with error: The audio input has no ports: ...". Blocks follow the graph's quantum (at most 8192 frames). The handler runs on an
 *     audio thread of the library's, never on PipeWire's real-time thread: blocks cross through a
 *     hand-over of 16 blocks, and blocks that find it full (a handler slower than the audio) are
 *     lost, counted as dropped in LXMediaDeviceGetStreamStatistics and logged once per stall
 *     ("Lumvex Error: AudioDevice %s dropped audio blocks that the audio handler was too slow to
 *     take"). LXAudioBufferTimestamp is CLOCK_MONOTONIC nanoseconds (the clock of camera image
 *     times) of the block's first frame: the graph's time for the first block, then the frame
 *     count at the node's rate, starting afresh from the graph's time where the two part by more
 *     than 20 ms (the graph lost a cycle), never before the end of the block before. Blocks that
 *     waited together (after a stall) are each stamped back from their cycle by the frames after
 *     them, so times never go backwards.
 *   - Echo cancellation (LXAudioDeviceSetEchoCancellation before the start) takes the machine's
 *     playback, the monitor of the default sink (default.audio.sink, else the first sink), as its
 *     reference and removes it with speexdsp's echo canceller at the microphone's own rate, in
 *     steps of 10 ms; speexdsp was chosen over the WebRTC module by measurement (it removed more
 *     echo and kept the near end). The cleaned voice is mono, on every channel, 10 ms later.
 *     Without a sink it cannot be enabled (the start logs "failed to set input echo
 *     cancellation" and records without it); off, blocks go straight through with no added delay.
 *     The reference is connected before the microphone, so a start with it on is as prompt as one
 *     without and loses no block.
 *   - Unplugging, a decision of this library's (the platform it models leaves a lost input to the
 *     route): a microphone whose node goes while streaming, or whose daemon goes, stops
 *     (LXMediaDeviceIsRunning reads false) and calls its disconnect handler once, on its audio
 *     thread, after its last audio handler call; no audio handler of that session runs after.
 *     LXMediaDeviceStopRunning tidies up; a start after replugging streams again.
 *
 * Microphones on Linux (ALSA, the direct platform)
 *   libasound.so.2 is loaded at run time too; without it the direct platform has no microphone
 *   and logs "Lumvex: ALSA microphones are not available: libasound not installed".
 *   - Microphones are the capture PCMs of alsa-lib's name hints (its configuration, as
 *     ALSA_CONFIG_PATH and ~/.asoundrc make it): `default` first, then each card's capture device
 *     once, as "hw:CARD=<card id>,DEV=<n>" (the card's id, not its index), then the configuration's
 *     other shown PCMs (a sound server's plugin, a user's own), leaving out `null`, output-only hints
 *     and the conversion wrappers of `default` (lavrate, samplerate, speexrate, upmix, vdownmix).
 *     The unique ID is the PCM's name, the name the first line of its hint's description. Flags:
 *     a USB-Audio card External, any other card Internal, a bluealsa PCM External, anything else
 *     neither; Default: the input this process last started (while it is listed), else `default`,
 *     else the first.
 *   - Audio is captured in the PCM's own terms: the first of FLOAT_LE, S32_LE, S24_LE, S24_3LE,
 *     S16_LE that it takes, its smallest channel count and its rate nearest 48 kHz, with alsa-lib's
 *     resampling off (through the plug layer, as 32-bit float at 48 kHz, where it takes none of
 *     these), in periods of about 20 ms in a buffer of about 200 ms, then converted once to the rate
 *     and channel count asked for. The handler runs on the microphone's capture thread as each
 *     period is read, so a handler slower than the audio overruns the PCM: the frames lost count as
 *     dropped in LXMediaDeviceGetStreamStatistics, the stall is logged once with the line above,
 *     and capture goes on. LXAudioBufferTimestamp is CLOCK_MONOTONIC nanoseconds of the block's first
 *     frame, from the PCM's status time stamp (monotonic), then the frame count, as on PipeWire.
 *   - Echo cancellation cannot be enabled: alsa-lib gives no capture of what a card plays, so there
 *     is no reference; the start logs "failed to set input echo cancellation" and records without.
 *   - A microphone whose PCM reports the device gone (ENODEV and the like), that overruns at once on
 *     every restart (a sound server that died under its plugin), or that brings nothing for two
 *     seconds while running (a sound server's source that went away) stops and calls its
 *     disconnect handler once, on its capture thread, after its last audio handler call
 *     ("Lumvex Error: AudioDevice %s lost its input: <why>").
 *   - Permissions: microphone access reads authorized when a listed capture PCM opens (or is busy
 *     in another process), denied when opening answers EACCES ("Lumvex Error: ALSA PCM %s cannot be
 *     opened: permission denied (the user is not in the audio group)", once per PCM), restricted
 *     when there is no capture PCM; LXRequestPermissions answers at once, on another thread, with
 *     that.
 *   - A PCM that does not open fails the start with "Lumvex Error: AudioDevice %s could not be
 *     opened: <alsa-lib's reason>" before the start's own line; alsa-lib may print its own
 *     "ALSA lib ..." lines to standard error as well.
 *
 * Outcomes of a start
 *   LXMediaDeviceStartRunning returns LXStatusOk for every start that got past its arguments,
 *   whether or not the device started. LXMediaDeviceIsRunning, read after the call, and the log
 *   (the device's "Lumvex Error: " line) tell the outcome.
 *
 * Additions to the interface
 *   LXMediaDeviceGetStreamStatistics (the health of a device's stream: frames or blocks delivered
 *   and dropped, the time of the last delivery) is an addition of this library's own to the
 *   camera and microphone interface; a host that must also run against an interface without it
 *   looks it up at run time (dlsym) before calling it. So are the lists of what a camera offers
 *   (LXCameraDeviceGetFormats, LXCameraDeviceSelectFormat, LXCameraDeviceGetControls and the other
 *   control calls, with the status LXStatusRefused that only they return), and the device-change
 *   notices (LXSetDeviceChangeHandler: devices coming, going or changing default).
 */
#ifndef LUMVEX_H
#define LUMVEX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define LUMVEX_API __declspec(dllimport)
#elif defined(__GNUC__)
#define LUMVEX_API __attribute__((visibility("default")))
#else
#define LUMVEX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Status codes, version
 * ---------------------------------------------------------------------------------------------- */

/* Status of the common device functions and of discovery. */
typedef int32_t LXStatus;
enum {
    LXStatusOk = 0,              /* the call did its work */
    LXStatusInvalidArgument = 1  /* a required pointer was null or an array too small; nothing changed */
};

/* Library version, 1.0. Read-only data. */
LUMVEX_API extern const double LumvexVersionNumber;
/* "@(#)PROGRAM:Lumvex  PROJECT:Lumvex-1" followed by a line feed and the terminating zero. */
LUMVEX_API extern const unsigned char LumvexVersionString[];

/* ------------------------------------------------------------------------------------------------
 * Logging
 * ---------------------------------------------------------------------------------------------- */

/* Receives one log line (no trailing line feed), borrowed for the call, on the thread that logs. */
typedef void (*LXLogHandler)(void* context, const char* line);

/* Hands every later log line to handler(context, line) instead of standard error; a null handler
 * restores standard error. Any thread; the handler may run on several threads at once. */
LUMVEX_API void LXSetLogHandler(LXLogHandler handler, void* context);

/* ------------------------------------------------------------------------------------------------
 * Device changes
 * ---------------------------------------------------------------------------------------------- */

/* What changed, as passed to an LXDeviceChangeHandler. */
typedef int32_t LXDeviceChange;
enum {
    LXDeviceChangeCameras = 1,           /* a camera appeared or went away */
    LXDeviceChangeMicrophones = 2,       /* a microphone appeared or went away */
    LXDeviceChangeDefaultCamera = 3,     /* the default camera changed */
    LXDeviceChangeDefaultMicrophone = 4  /* the default microphone changed */
};

/* Told that the set of devices of a kind, or a kind's default, changed; change is an LXDeviceChange.
 * The host runs discovery (LXGetCameraDevices, LXGetAudioDevices) to see the new list. */
typedef void (*LXDeviceChangeHandler)(void* context, int32_t change);

/* Sets the process's one device-change handler; a null handler clears it. Any thread.
 * - When: a camera or microphone appears or goes away, whether or not the host holds it, and when the
 *   default camera or microphone changes. One call per change, in the order the platform saw them;
 *   none is merged or lost between two discoveries. Changes before the handler was set are not told.
 * - Thread: one delivery thread of the library's ("Lumvex Changes"), never a device's delivery thread
 *   or the platform's own; calls never overlap. A slow handler delays later calls, which are queued.
 * - Clearing: once LXSetDeviceChangeHandler(NULL, ...) (or a call setting another handler) returns,
 *   the previous handler is not running and is never called again; changes queued for it are
 *   dropped. Called from inside the handler itself, it returns at once and the running call ends.
 * - Platforms: the virtual handset tells its own changes (lumvex_virtual.h). On PipeWire, setting a
 *   handler connects to the daemon if discovery has not yet; the graph's camera (Video/Source) and
 *   microphone (Audio/Source) nodes and the `default` metadata's default.video.source and
 *   default.audio.source are watched; when the daemon goes away, each kind that had a device is told
 *   once, and the next discovery connects again (a daemon that comes back is told from then on).
 *   On the direct platform, a /dev/video* node created or removed tells cameras (a node that is no
 *   camera gives an unchanged list), and a capture PCM node under /dev/snd (pcmC<n>D<n>c) created or
 *   removed tells microphones; the direct platform has no default to change. With LUMVEX_V4L2_DEVICES
 *   set, /dev is not watched.
 * The handler may call every exported function, discovery included.
 * An addition of this library's own to the interface (see "Additions to the interface"). */
LUMVEX_API void LXSetDeviceChangeHandler(LXDeviceChangeHandler handler, void* context);

/* ------------------------------------------------------------------------------------------------
 * Devices: the common functions (cameras and microphones)
 * ---------------------------------------------------------------------------------------------- */

/* Device flag bits, computed afresh at each read. */
typedef int32_t LXMediaDeviceFlags;
enum {
    LXMediaDeviceFlagInternal = 0x1,                  /* built in (every camera; built-in microphone) */
    LXMediaDeviceFlagExternal = 0x2,                  /* headset, line in, Bluetooth HFP, USB, car audio */
    LXMediaDeviceFlagMicrophone = 0x4,                /* every microphone, never a camera */
    LXMediaDeviceFlagDefault = 0x8,                   /* default camera; microphone in the current route */
    LXMediaDeviceFlagFrontFacing = 0x40,              /* camera faces the user */
    LXMediaDeviceFlagFlash = 0x80,                    /* flash available */
    LXMediaDeviceFlagTorch = 0x100,                   /* torch available */
    LXMediaDeviceFlagExposurePoint = 0x200,           /* exposure point of interest supported */
    LXMediaDeviceFlagFocusPoint = 0x400,              /* focus point of interest supported */
    LXMediaDeviceFlagExposureLock = 0x800,            /* locked exposure supported */
    LXMediaDeviceFlagFocusLock = 0x1000,              /* locked focus supported */
    LXMediaDeviceFlagWhiteBalanceLock = 0x2000,       /* locked white balance supported */
    LXMediaDeviceFlagExposureManual = 0x4000,         /* custom exposure (duration and ISO) supported */
    LXMediaDeviceFlagExposureContinuous = 0x10000,    /* continuous automatic exposure supported */
    LXMediaDeviceFlagFocusContinuous = 0x20000,       /* continuous automatic focus supported */
    LXMediaDeviceFlagWhiteBalanceContinuous = 0x40000,/* continuous automatic white balance supported */
    LXMediaDeviceFlagCamera = 0x80000                 /* every camera, never a microphone */
};

/* Size in bytes of the destination of LXMediaDeviceGetUniqueID and LXMediaDeviceGetName, terminating
 * zero included. Longer text is cut at a UTF-8 character boundary so that it fits; the destination is
 * always zero-terminated and nothing is written past this size. Text that is not UTF-8 loses at most
 * 3 bytes more than fits (a run of continuation bytes is cut where no character could end). */
#define LXMediaDeviceStringSize 256

/* Receives a delivered object: a camera image (preview, borrowed for the call; photo, owned by the
 * host) or an audio buffer (borrowed for the call). Runs on a delivery thread. */
typedef void (*LXSampleBufferHandler)(void* context, void* object);
/* Receives the disconnected device (the handle discovery returned), borrowed for the call. Runs on
 * the thread that posts the platform's disconnection notice. */
typedef void (*LXDisconnectHandler)(void* context, void* device);

/* Drops one reference of any handle the host owns (device, photo image); the last one destroys it.
 * Null: LXStatusInvalidArgument. A camera that still streams is stopped first (no log line), its
 * notices end, and a preview, photo or disconnect handler call already under way is waited for:
 * once the call returns, no handler of that camera runs again. Released from inside one of its own
 * handlers, the camera lives until that handler returns and is torn down on that thread; a
 * disconnect handler already running on another thread then is not waited for. A
 * running microphone is not stopped: it keeps itself alive, delivering, and its handle stays valid
 * for LXMediaDeviceStopRunning (and the other device functions) until it is stopped; the stop frees
 * it, as does a start of it that fails (that start ends the stream first). A microphone that is not
 * running (never started, a start that failed, a stream the platform ended) is freed by the release
 * of its last reference. */
LUMVEX_API LXStatus LXReleaseMediaDevice(void* handle);
/* Copies the device's identifier into destination (LXMediaDeviceStringSize bytes). Null device,
 * wrong kind or null destination: LXStatusInvalidArgument, nothing written. */
LUMVEX_API LXStatus LXMediaDeviceGetUniqueID(void* device, char* destination);
/* Copies the device's human-readable name, as LXMediaDeviceGetUniqueID does. */
LUMVEX_API LXStatus LXMediaDeviceGetName(void* device, char* destination);
/* The device's LXMediaDeviceFlags; 0 for a null or wrong-kind handle. */
LUMVEX_API LXMediaDeviceFlags LXMediaDeviceGetFlags(void* device);
/* Whether the device streams now; false for a null or wrong-kind handle. A camera whose session the
 * platform ended on its own (an interruption) reads false; a stop or a new start then tidies up. */
LUMVEX_API bool LXMediaDeviceIsRunning(void* device);
/* Starts streaming into handler(context, object); context may be null. Null device or handler:
 * LXStatusInvalidArgument, device untouched. Otherwise LXStatusOk, for every start that got past
 * its arguments, also when the device fails to start: it logs why, and LXMediaDeviceIsRunning then
 * reads false. A start on a running device (camera or microphone) stops the previous session first,
 * whatever happens next: once the call returns its handler is not called again, also when the new
 * start fails, so the host may free the old handler's context. Meant for the host's thread. Called from the
 * camera's own preview handler it does not deadlock: the running session stops (the frame being
 * handled is its last), a new session starts on a new delivery queue, and its first frame reaches
 * the new handler only after the current handler call has returned. Each start makes a new serial
 * delivery queue, labelled "Lumvex Camera Thread" (its thread named "Lumvex Camera T"). */
LUMVEX_API LXStatus LXMediaDeviceStartRunning(void* device, LXSampleBufferHandler handler,
                                              void* context);
/* Stops streaming; once it returns, no handler of that session runs, not even for a frame that was
 * in flight. A handler being called on another thread is waited for. LXStatusOk also when not
 * running; null device: LXStatusInvalidArgument. May be called from the device's own handler: it
 * returns without waiting for that call, and no further frame follows it. */
LUMVEX_API LXStatus LXMediaDeviceStopRunning(void* device);
/* Stores handler(context, device) for the device's disconnection, replacing the earlier one; a null
 * handler clears it. Kept across stop and start. Null device: LXStatusInvalidArgument. */
LUMVEX_API LXStatus LXMediaDeviceSetDisconnectHandler(void* device, LXDisconnectHandler handler,
                                                      void* context);

/* Stream health (an addition to the interface, see "Additions to the interface" above). */
typedef struct LXStreamStatistics {
    uint64_t delivered;        /* frames or audio blocks handed to the handler in the current (or last) session */
    uint64_t dropped;          /* frames or blocks of that session that the handler did not get */
    uint64_t lastDeliveryTime; /* CLOCK_MONOTONIC nanoseconds of the last handler call; 0 before the first */
} LXStreamStatistics;
/* Fills statistics for the device's current session (the last one when stopped; zeros before the first).
 * False, nothing written, for a null or wrong-kind handle or a null statistics. Any thread.
 * A session begins with each LXMediaDeviceStartRunning that gets past its arguments (one that
 * fails too, with nothing in it). Dropped: camera frames that the platform made but did not
 * deliver (one that fell due while the previous one was still being handled, say) or that reached
 * the camera but not its handler; microphone blocks whose conversion failed or that the platform
 * could not hand over (the virtual handset never drops one). Frames and blocks that arrive after a
 * stop or a new start count in no session. lastDeliveryTime is taken just before the handler is
 * called. The counts are read one by one: a read during delivery may see a call counted before its
 * time. */
LUMVEX_API bool LXMediaDeviceGetStreamStatistics(void* device, LXStreamStatistics* statistics);

/* ------------------------------------------------------------------------------------------------
 * Permissions
 * ---------------------------------------------------------------------------------------------- */

typedef int32_t LXPermissionType;
enum {
    LXPermissionTypeMicrophone = 1,
    LXPermissionTypeCamera = 2
};

typedef int32_t LXPermissionStatus;
enum {
    LXPermissionStatusNotDetermined = 0,
    LXPermissionStatusRestricted = 1,
    LXPermissionStatusDenied = 2,
    LXPermissionStatusAuthorized = 3
};

/* Receives the user's decision: LXPermissionStatusAuthorized or LXPermissionStatusDenied. Runs once,
 * on whatever thread the platform answers on. */
typedef void (*LXPermissionHandler)(void* context, LXPermissionStatus status);

/* The current permission status of the type; never prompts. A type other than microphone or camera
 * names nothing the user could grant: it reads LXPermissionStatusRestricted. */
LUMVEX_API LXPermissionStatus LXCheckPermissions(LXPermissionType type);
/* Asks the user and returns at once; handler(context, status) runs once, later, on any thread, with
 * Authorized (granted) or Denied (any refusal). A type other than microphone or camera asks nobody:
 * the handler is called once with Denied before the call returns. A null handler: the answer is
 * dropped. */
LUMVEX_API void LXRequestPermissions(LXPermissionType type, LXPermissionHandler handler,
                                     void* context);

/* ------------------------------------------------------------------------------------------------
 * Cameras
 * ---------------------------------------------------------------------------------------------- */

/* Lists the cameras. devices may be null (count only); otherwise capacity entries, of which the
 * first *count receive one owned camera handle each, in the platform's order. Null count, or a
 * capacity below the number of cameras: logged, LXStatusInvalidArgument, nothing written. Which
 * cameras a process sees: "Which devices" above. */
LUMVEX_API LXStatus LXGetCameraDevices(void** devices, int32_t capacity, int32_t* count);

/* Exposure mode codes. Read: platform automatic-once and continuous read 0; locked 1; custom 2.
 * Write: 0 (and any unknown code) selects automatic-once exposure. */
typedef int32_t LXExposureMode;
enum {
    LXExposureModeContinuous = 0,
    LXExposureModeLocked = 1,
    LXExposureModeManual = 2
};

/* Focus mode codes. 0 turns subject-area monitoring on and selects continuous focus; 1 turns it
 * off and locks focus; other codes change nothing. Automatic-once focus reads 1. */
typedef int32_t LXFocusMode;
enum {
    LXFocusModeContinuous = 0,
    LXFocusModeLocked = 1
};

/* White balance mode codes; other codes change nothing. Automatic-once reads 1. */
typedef int32_t LXWhiteBalanceMode;
enum {
    LXWhiteBalanceModeContinuous = 0,
    LXWhiteBalanceModeLocked = 1
};

/* Flash mode codes, the platform's own; stored on the camera unchecked. */
typedef int32_t LXFlashMode;
enum {
    LXFlashModeOff = 0,
    LXFlashModeOn = 1,
    LXFlashModeAuto = 2
};

/* Torch codes: 100 turns the torch on at full level, any other code turns it off. */
typedef int32_t LXTorchMode;
enum {
    LXTorchModeOff = 0,
    LXTorchModeMaximum = 100
};

/* Video stabilisation codes, the platform's own; a stopped camera reads 0. */
typedef int32_t LXVideoStabilizationMode;
enum {
    LXVideoStabilizationModeOff = 0,
    LXVideoStabilizationModeStandard = 1,
    LXVideoStabilizationModeCinematic = 2,
    LXVideoStabilizationModeCinematicExtended = 3
};

/* Camera controls. Each takes the camera handle first and may be called from any thread; none
 * returns a status. A null or wrong-kind handle changes nothing and getters report zeros. A null
 * out-pointer is skipped; the other one is still written. Setters that change the device bracket the
 * change with its configuration lock and never leave it locked. They do not check values against the
 * ranges or modes against the flags: a value or mode the device cannot take, or a change the device
 * refuses because its configuration lock was not granted, leaves the setting unchanged. Settings
 * live on the device (flash on the camera object) and survive stop and start; stabilisation exists
 * only while running. */

/* Horizontal field of view of the active format, degrees, and the vertical one in linear
 * proportion to the preview resolution (60 at 1920x1080 gives 33.75). A format of width 0 has no
 * proportion: its vertical angle reads 0 (the horizontal one is still the format's). */
LUMVEX_API void LXCameraDeviceFieldOfView(void* camera, float* horizontal, float* vertical);
/* Exposure target bias range, EV. */
LUMVEX_API void LXCameraDeviceExposureBiasRange(void* camera, float* min, float* max);
/* Exposure duration range of the active format, seconds. */
LUMVEX_API void LXCameraDeviceExposureDurationRange(void* camera, float* min, float* max);
/* ISO range of the active format. */
LUMVEX_API void LXCameraDeviceISORange(void* camera, float* min, float* max);
/* Zoom range: min is always 1.0, max the active format's largest zoom factor. */
LUMVEX_API void LXCameraDeviceZoomRange(void* camera, float* min, float* max);
/* Video dimensions of the active format, pixels. */
LUMVEX_API void LXCameraDevicePreviewResolution(void* camera, int* width, int* height);
/* Selects the format nearest by |width difference| + |height difference| of video dimensions
 * (compared in single precision): the active format unless another is strictly nearer, else the
 * first in the platform's order. Logs the chosen size. Ignored, without a log line, while running. */
LUMVEX_API void LXCameraDeviceSetPreviewResolution(void* camera, int width, int height);
/* Still dimensions of the active format, pixels. */
LUMVEX_API void LXCameraDevicePhotoResolution(void* camera, int* width, int* height);
/* As LXCameraDeviceSetPreviewResolution over still dimensions, among the formats with the active
 * format's video pixel count only (the preview size never changes). Ignored while running. */
LUMVEX_API void LXCameraDeviceSetPhotoResolution(void* camera, int width, int height);
/* Whole frames per second of the active minimum frame duration, truncated (1001/30000 s reads 29);
 * 0 for a zero duration. */
LUMVEX_API int LXCameraDeviceFrameRate(void* camera);
/* Selects the frame-rate range whose maximum is nearest to the rate, among the formats with the
 * active format's video pixel count (the active format's first range wins ties), fixes the device at
 * that maximum and logs it; also while running. A camera whose active format has no frame-rate range
 * is left unchanged and nothing is logged. */
LUMVEX_API void LXCameraDeviceSetFrameRate(void* camera, int frameRate);
/* LXExposureMode of the device. */
LUMVEX_API int LXCameraDeviceExposureMode(void* camera);
/* Sets the exposure mode by the LXExposureMode table. */
LUMVEX_API void LXCameraDeviceSetExposureMode(void* camera, int mode);
/* Exposure target bias, EV. */
LUMVEX_API float LXCameraDeviceExposureBias(void* camera);
/* Sets the exposure target bias, EV. */
LUMVEX_API void LXCameraDeviceSetExposureBias(void* camera, float bias);
/* Exposure point, normalised 0..1 with y pointing up (host (x, y) is platform (x, 1 - y)); selects
 * automatic-once exposure. Not clamped. No-op, without even taking the lock, on a camera without
 * LXMediaDeviceFlagExposurePoint. A later subject-area change undoes it while focus is continuous. */
LUMVEX_API void LXCameraDeviceSetExposurePoint(void* camera, float x, float y);
/* Custom exposure: duration in seconds (passed in whole nanoseconds) and ISO; the mode then reads
 * LXExposureModeManual. */
LUMVEX_API void LXCameraDeviceSetExposureDuration(void* camera, float duration, float iso);
/* The camera's flash mode for the next photo (LXFlashMode), 0 after discovery. */
LUMVEX_API int LXCameraDeviceFlashMode(void* camera);
/* Stores the flash mode for later photos, unchecked; no platform call. */
LUMVEX_API void LXCameraDeviceSetFlashMode(void* camera, int mode);
/* LXFocusMode of the device. */
LUMVEX_API int LXCameraDeviceFocusMode(void* camera);
/* Sets the focus mode by the LXFocusMode table. Subject-area monitoring follows the code even on a
 * camera that cannot take the focus mode. */
LUMVEX_API void LXCameraDeviceSetFocusMode(void* camera, int mode);
/* Focus point, as LXCameraDeviceSetExposurePoint; selects automatic-once focus. No-op on a camera
 * without LXMediaDeviceFlagFocusPoint. */
LUMVEX_API void LXCameraDeviceSetFocusPoint(void* camera, float x, float y);
/* LXTorchMode: 100 when the torch is on, else 0. */
LUMVEX_API int LXCameraDeviceTorchMode(void* camera);
/* 100 turns the torch on at full level; any other code turns it off. */
LUMVEX_API void LXCameraDeviceSetTorchMode(void* camera, int mode);
/* The stabilisation mode the running preview applies, which may differ from the one asked for;
 * 0 whenever the camera does not run, also once the platform has ended its session. */
LUMVEX_API int LXCameraDeviceVideoStabilizationMode(void* camera);
/* Asks the running preview for a stabilisation mode; ignored (not remembered) whenever the camera
 * does not run, a session the platform ended included. */
LUMVEX_API void LXCameraDeviceSetVideoStabilizationMode(void* camera, int mode);
/* LXWhiteBalanceMode of the device. */
LUMVEX_API int LXCameraDeviceWhiteBalanceMode(void* camera);
/* Sets the white balance mode by the LXWhiteBalanceMode table. */
LUMVEX_API void LXCameraDeviceSetWhiteBalanceMode(void* camera, int mode);
/* Zoom factor, 1.0 = no zoom. */
LUMVEX_API float LXCameraDeviceZoomRatio(void* camera);
/* Sets the zoom factor, unclamped. */
LUMVEX_API void LXCameraDeviceSetZoomRatio(void* camera, float ratio);

/* Asks a running camera for one photo ("420f", or the camera's own range where the platform says
 * so: "420v" from a video-range Linux camera; at the photo resolution, the camera's flash mode,
 * calibration data where the camera delivers intrinsics). handler(context, image) later receives
 * it on the platform's photo thread and owns the image: it stays valid, planes included, until the
 * host releases it once with LXReleaseMediaDevice, on any thread, also after the camera has gone.
 * Each request stores its handler, replacing the previous one, so the latest request's handler
 * receives every photo that arrives, also photos asked for earlier; a capture the platform reports
 * as failed is delivered too. Stop clears the handler: a photo in flight then reaches no handler.
 * A camera that does not run (never started, stopped, a start that failed, a session the platform
 * ended) stores the handler but takes no photo, and logs "Lumvex Error: CameraDevice <id> failed
 * to capture photo because it is not running", so a host waiting for the photo learns why. A null
 * handler, or a null or wrong-kind camera handle: ignored (no handler stored, no photo taken).
 * The handler runs under the camera's lock, never beside a preview handler of the same camera; it
 * may request another photo, stop the camera or release it without blocking. Any thread. */
LUMVEX_API void LXCameraDeviceCapturePhoto(void* camera, LXSampleBufferHandler handler,
                                           void* context);

/* ------------------------------------------------------------------------------------------------
 * What a camera offers: its formats, and every control it reports
 *
 * Additions of this library's own, beside the controls above (which keep their meaning). Lists are
 * written into the caller's array: *count always receives the full number, at most capacity entries
 * are written (a null array with capacity 0 asks for the count alone), so a count above the
 * capacity says the list was cut. Texts are LXMediaDeviceStringSize bytes, cut as device names are.
 * A null or wrong-kind camera, a null count or value pointer, or a negative capacity:
 * LXStatusInvalidArgument, nothing written. Any thread.
 * ---------------------------------------------------------------------------------------------- */

/* Another result of these calls: the camera refused (no such format or control, a value it does not
 * take, a read-only or inactive control, a format change while running). Logged, with the control's
 * or format's name; nothing changed. */
enum { LXStatusRefused = 2 };

#define LXCameraFormatMaxFrameRateRanges 8

/* One format as the platform reports it. */
typedef struct LXCameraFormat {
    int32_t width, height;           /* video dimensions, pixels */
    char pixelFormat[8];             /* the camera's own pixel format before conversion, four
                                        characters and a zero: "NV12", "YUY2", "I420", "MJPG", ...;
                                        the virtual handset's "420f"; "" where the platform does not say */
    int32_t stillWidth, stillHeight; /* still dimensions, pixels */
    int32_t frameRateRangeCount;     /* ranges below, at most LXCameraFormatMaxFrameRateRanges */
    double minFrameRate[LXCameraFormatMaxFrameRateRanges];
    double maxFrameRate[LXCameraFormatMaxFrameRateRanges];
} LXCameraFormat;

/* The camera's formats in the platform's order (the order of LXCameraDeviceSelectFormat's index). */
LUMVEX_API LXStatus LXCameraDeviceGetFormats(void* camera, LXCameraFormat* formats, int32_t capacity,
                                             int32_t* count);
/* Index of the active format in that list; -1 for a null or wrong-kind camera. */
LUMVEX_API int32_t LXCameraDeviceActiveFormatIndex(void* camera);
/* Makes the format at index active, exactly (no nearest match), and fixes the camera at frameRate,
 * which must lie within one of the format's ranges (0: the top of its first range); logs
 * "Lumvex: CameraDevice <id> selected format <index> (<w>x<h> <pixel format>) at <rate> fps".
 * LXStatusRefused, logged, for an index outside the list, a rate outside every range, or while the
 * camera runs (as the preview resolution, the format is chosen before the start). */
LUMVEX_API LXStatus LXCameraDeviceSelectFormat(void* camera, int32_t index, double frameRate);

/* Control types. Menus take the index of one of their items; an integer menu's items are numbers
 * (their labels), chosen by index too; a boolean takes 0 or 1; a button acts on any value and reads 0. */
typedef int32_t LXCameraControlType;
enum {
    LXCameraControlTypeInteger = 1,
    LXCameraControlTypeBoolean = 2,
    LXCameraControlTypeMenu = 3,
    LXCameraControlTypeIntegerMenu = 4,
    LXCameraControlTypeButton = 5
};

/* Control flag bits. */
typedef int32_t LXCameraControlFlags;
enum {
    LXCameraControlFlagReadOnly = 0x1,   /* reads only; a set is refused */
    LXCameraControlFlagInactive = 0x2,   /* another control holds it now (manual exposure time while
                                            automatic exposure is on); a set is refused */
    LXCameraControlFlagVolatile = 0x4,   /* the device changes it on its own: read it again */
    LXCameraControlFlagNotReported = 0x8 /* the device does not report its value: it reads the value
                                            last set through this process, else the default */
};

typedef struct LXCameraControl {
    uint32_t key;                 /* stable across runs and platforms: the V4L2 control id where
                                     there is one (0x00980900 brightness, 0x00980918 power-line
                                     frequency, 0x009a0901 automatic exposure...), else the
                                     platform's own id */
    LXCameraControlType type;
    int64_t minimum, maximum, step, defaultValue;
    LXCameraControlFlags flags;   /* as the device reports them now */
    int32_t menuItemCount;        /* items of a menu or integer menu, else 0 */
    char name[LXMediaDeviceStringSize];
} LXCameraControl;

typedef struct LXCameraControlMenuItem {
    int64_t index;                /* the value that selects it */
    char label[LXMediaDeviceStringSize];
} LXCameraControlMenuItem;

/* Every control the camera reports, in the device's order, read afresh from the device. */
LUMVEX_API LXStatus LXCameraDeviceGetControls(void* camera, LXCameraControl* controls, int32_t capacity,
                                              int32_t* count);
/* The items of a menu control. LXStatusRefused for a key the camera does not have. A control that
 * is not a menu has no item (count 0, LXStatusOk). */
LUMVEX_API LXStatus LXCameraDeviceGetControlMenu(void* camera, uint32_t key, LXCameraControlMenuItem* items,
                                                 int32_t capacity, int32_t* count);
/* The control's value, read from the device (see LXCameraControlFlagNotReported). LXStatusRefused
 * for a key the camera does not have. */
LUMVEX_API LXStatus LXCameraDeviceGetControlValue(void* camera, uint32_t key, int64_t* value);
/* Sets a control, also while running (the next frames show it). An integer is clamped to the
 * control's range and rounded to its step (from the minimum); a boolean takes any nonzero value as
 * 1; a menu value that is not one of its items, a read-only or an inactive control, or a key the
 * camera does not have is refused (LXStatusRefused, "Lumvex Error: CameraDevice <id> failed to set
 * control "<name>" to <value> because ..."). A value set logs "Lumvex: CameraDevice <id> set control
 * "<name>" to <value>" (and ", asked <value>" where it was clamped). */
LUMVEX_API LXStatus LXCameraDeviceSetControlValue(void* camera, uint32_t key, int64_t value);

/* ------------------------------------------------------------------------------------------------
 * Camera images
 * ---------------------------------------------------------------------------------------------- */

/* Pixel format codes of a camera image. */
typedef int32_t LXImageFormat;
enum {
    LXImageFormatUnknown = 0,   /* any other format */
    LXImageFormatYCbCr420 = 1,  /* "420f": plane 0 luma, plane 1 interleaved Cb, Cr; full range */
    LXImageFormatRGBA8888 = 2,  /* "RGBA" */
    LXImageFormatBGRA8888 = 3,  /* "BGRA" */
    /* "420v": the layout of LXImageFormatYCbCr420 in video range (luma 16..235, chroma 16..240),
     * what most cameras send. An addition of this library's: a camera image reports the range its
     * producer states, and LXPixelBufferOutputConvert takes both. */
    LXImageFormatYCbCr420VideoRange = 4
};

/* Image accessors. The image handle is borrowed, never consumed. Addresses point into the image's
 * own pixel memory (no copy) and stay valid while the image lives: a preview image until its
 * handler returns, a photo until the host releases it. A null or wrong-kind handle gives 0 or null;
 * a plane index outside 0..plane count - 1 gives 0 or null. Any thread. */

/* Base address of a non-planar buffer; null for a planar one. */
LUMVEX_API uint8_t* LXCameraImageData(void* image);
/* Size of the pixel data in bytes. */
LUMVEX_API int32_t LXCameraImageDataSize(void* image);
/* LXImageFormat code of the pixel format. */
LUMVEX_API int32_t LXCameraImageFormat(void* image);
/* Width in pixels. */
LUMVEX_API int32_t LXCameraImageWidth(void* image);
/* Height in pixels. */
LUMVEX_API int32_t LXCameraImageHeight(void* image);
/* Bytes per row of the buffer (of a non-planar buffer: its only plane). */
LUMVEX_API int32_t LXCameraImageRowStride(void* image);
/* Presentation time (preview) or capture time (photo), nanoseconds of the host's monotonic clock
 * (CLOCK_MONOTONIC, the clock of clock_gettime and std::chrono::steady_clock on Linux): the
 * platform stamps frames and photos in seconds of that clock (a media time at a timescale of 1e9).
 * A negative or unknown time reads 0; one beyond the 64-bit range reads UINT64_MAX. */
LUMVEX_API uint64_t LXCameraImageTimestamp(void* image);
/* True when the picture's rows are stored bottom-up, as the platform says for each picture: the
 * handset's (and the virtual handset's) back and unspecified cameras true, front cameras false; a
 * Linux camera false unless its node's video transform flips it (see "Cameras on Linux"). Pass it
 * as the mirror of LXPixelBufferOutputConvert to get the picture upright, whichever camera made it:
 *   LXPixelBufferOutputConvert(planes, 0, LXCameraImageFormat(image), w, h, strides, 0,
 *       LXImageOrientationNone, LXCameraImageVerticallyMirrored(image), NULL, rgba, &ow, &oh); */
LUMVEX_API bool LXCameraImageVerticallyMirrored(void* image);
/* Number of planes; 0 for a non-planar buffer. */
LUMVEX_API int32_t LXCameraImagePlaneCount(void* image);
/* Base address of the plane. */
LUMVEX_API uint8_t* LXCameraImagePlaneData(void* image, int32_t plane);
/* Bytes per row of the plane times its height. */
LUMVEX_API int32_t LXCameraImagePlaneDataSize(void* image, int32_t plane);
/* Width of the plane in its own samples (plane 1 of "420f": Cb, Cr pairs). */
LUMVEX_API int32_t LXCameraImagePlaneWidth(void* image, int32_t plane);
/* Height of the plane in rows. */
LUMVEX_API int32_t LXCameraImagePlaneHeight(void* image, int32_t plane);
/* 1 for plane index 0 or less, 2 for 1 or more, whatever the image (null included). */
LUMVEX_API int32_t LXCameraImagePlanePixelStride(void* image, int32_t plane);
/* Bytes per row of the plane. */
LUMVEX_API int32_t LXCameraImagePlaneRowStride(void* image, int32_t plane);

/* Metadata keys of LXCameraImageMetadata. */
typedef int32_t LXImageMetadataKey;
enum {
    LXImageMetadataKeyIntrinsicMatrix = 1,  /* 9 floats, row by row; needs a count of 9 or more */
    LXImageMetadataKeyExposureBias = 2,     /* Exif exposure bias, EV */
    LXImageMetadataKeyExposureDuration = 3, /* Exif exposure time, seconds */
    LXImageMetadataKeyFocalLength = 4,      /* Exif focal length, millimetres */
    LXImageMetadataKeyFNumber = 5,          /* Exif F-number */
    LXImageMetadataKeyBrightness = 6,       /* Exif brightness value, APEX */
    LXImageMetadataKeyISO = 7               /* first Exif ISO speed rating */
};

/* Writes the key's value into destination (count floats, trusted) and returns true; false, with
 * nothing written, for a missing value, an unknown key (0, 8 and above, negative), a count too
 * small, a null destination, or a null or wrong-kind image. The intrinsic matrix needs a count of
 * 9 or more (8 or fewer is refused, never partly filled) and fills destination[3 * row + column];
 * a photo's comes from its calibration data, a preview frame's from its intrinsic-matrix
 * attachment, where an attachment that is not 48 bytes long counts as missing. Keys 2 to 7 need a
 * count of 1 or more and write one float from the image's Exif dictionary; a value of another
 * shape than a number (an ISO rating array for key 7) counts as missing, as does an empty ISO
 * array. Preview images are read during their handler, photos until released. Any thread. */
LUMVEX_API bool LXCameraImageMetadata(void* image, LXImageMetadataKey key, float* destination,
                                      int32_t count);

/* ------------------------------------------------------------------------------------------------
 * Microphones
 * ---------------------------------------------------------------------------------------------- */

/* Puts the shared audio session into play-and-record with mixing, Bluetooth, speaker and AirPlay
 * options. Reports nothing. Any thread. Not needed for microphones to stream: a microphone starts
 * and delivers whether or not it was called. Call it once, before the first microphone starts,
 * where the host plays and records at the same time and wants these options. */
LUMVEX_API void LXConfigureAudioSession(void);
/* Lists the audio inputs, as LXGetCameraDevices lists cameras. */
LUMVEX_API LXStatus LXGetAudioDevices(void** devices, int32_t capacity, int32_t* count);

/* Microphone streaming. LXMediaDeviceStartRunning makes the port the preferred input and starts
 * a new audio engine (stopping the previous one first, so the handler passed last receives the new
 * stream); each captured block reaches the handler, on the platform's audio thread, as one audio
 * buffer in the requested format. A block of F frames at hardware rate R holds F x rate / R frames,
 * truncated, plus the frame that earlier truncations carried: after n captured frames in all,
 * exactly floor(n x rate / R) frames have been delivered (1024 frames from 48000 Hz to 44100 Hz:
 * 940, then 940 or 941). The stream starts with the resampler's lead-in, about 1 ms of silence;
 * equal rates are copied without delay. Channels: mono to N copies, N to mono averages, otherwise
 * channel c takes hardware channel c mod the hardware count. A start whose rate is not 1 to 384000
 * or whose channel count is not 1 to 32 logs "Lumvex Error: AudioDevice <id> failed to start
 * running because output format is invalid" and does not run. Once LXMediaDeviceStopRunning
 * returns, no handler of the stream runs; called from the handler, that call is the last. Nothing
 * is allocated per block once the stream runs.
 *
 * Microphone settings, read at the next start. A null or wrong-kind handle: getters 0 or false,
 * setters nothing. */

/* While running: whether the input has voice processing now; otherwise the stored setting. */
LUMVEX_API bool LXAudioDeviceEchoCancellation(void* device);
/* Stores whether the next start enables echo cancellation (voice processing). */
LUMVEX_API void LXAudioDeviceSetEchoCancellation(void* device, bool enabled);
/* Sample rate of delivered audio, Hz; 44100 after discovery. */
LUMVEX_API int32_t LXAudioDeviceSampleRate(void* device);
/* Stores the sample rate for the next start; unchecked until then. */
LUMVEX_API void LXAudioDeviceSetSampleRate(void* device, int32_t sampleRate);
/* Channel count of delivered audio; 1 after discovery. */
LUMVEX_API int32_t LXAudioDeviceChannelCount(void* device);
/* Stores the channel count for the next start; unchecked until then. */
LUMVEX_API void LXAudioDeviceSetChannelCount(void* device, int32_t channelCount);

/* Audio buffer accessors: the handle is borrowed for the handler call. Samples are interleaved
 * 32-bit float, frame after frame, channel after channel. A null or wrong-kind handle gives 0 or
 * null (LXAudioBufferData: null). The buffer's memory is reused for the next block: copy what is
 * needed later during the call. */

/* The samples, LXAudioBufferSampleCount floats. */
LUMVEX_API float* LXAudioBufferData(void* buffer);
/* Frames times channels: the number of floats at LXAudioBufferData. */
LUMVEX_API int32_t LXAudioBufferSampleCount(void* buffer);
/* Sample rate, Hz (integer part). */
LUMVEX_API int32_t LXAudioBufferSampleRate(void* buffer);
/* Channel count. */
LUMVEX_API int32_t LXAudioBufferChannelCount(void* buffer);
/* Capture time of the block in host-clock ticks, as the platform delivered it (see
 * lumvex_virtual.h for the virtual handset's tick). */
LUMVEX_API uint64_t LXAudioBufferTimestamp(void* buffer);

/* ------------------------------------------------------------------------------------------------
 * Outputs
 * ---------------------------------------------------------------------------------------------- */

/* Orientation codes of LXPixelBufferOutputConvert. */
typedef int32_t LXImageOrientation;
enum {
    LXImageOrientationRotateCounterClockwise = 1, /* quarter turn counter-clockwise; height x width */
    LXImageOrientationRotateClockwise = 2,        /* quarter turn clockwise; height x width */
    LXImageOrientationNone = 3,                   /* no turn; width x height */
    LXImageOrientationRotate180 = 4               /* half turn; width x height */
};

/* Converts a "420f" or "420v" picture (planes[0] luma, planes[1] Cb, Cr pairs; strides[0], strides[1] their
 * row strides) of width x height into RGBA rows packed in destination (row stride = output width x
 * 4; A = 255), flipped top to bottom first when mirror is set, then turned by orientation, and
 * writes the output width and height. destination needs width x height x 4 bytes; nothing past
 * them is written. reserved1 and reserved2 are accepted and not read. Any thread; calls at the
 * same time must not share a destination. For a camera image, mirror =
 * LXCameraImageVerticallyMirrored(image) gives the upright picture.
 * - format other than LXImageFormatYCbCr420 and LXImageFormatYCbCr420VideoRange: logs "Lumvex
 *   Error: PixelBufferOutput::Convert failed because image is not YCbCr420"; nothing is written,
 *   the output sizes included.
 * - orientation other than 1 to 4: no turn (width x height); mirror still applies.
 * - colour: BT.601, chroma range 16..240 around 128; luma full range (0..255) for "420f", video
 *   range (16..235, stretched to 0..255) for "420v". Each of R, G, B is within 1 of the exactly
 *   rounded, clamped result; grey chroma (Cb = Cr = 128) gives R = G = B, for "420f" exactly Y.
 *   "420v" stretches luma with one multiply more per pixel: it takes the time of "420f" where
 *   memory bounds the call, and up to about 7% more on frames in the cache (quarter turns; 2.5%
 *   straight), as bench_pixel_buffer_output measures.
 * - odd width or height: each pixel takes the Cb, Cr pair of its 2x2 block; the last column or row
 *   takes that of the last full block. A picture 1 pixel wide or high has no chroma: it is grey and
 *   planes[1] may be null. Colours are taken before the flip and turn, so they follow the pixels.
 * - scratch is never written or read and may be null: the turn is done in the converting pass.
 * - an output larger than half the processor's last-level cache would not stay in the cache: on
 *   processors with AVX-512 its whole 64-byte lines are written with streaming stores that go
 *   straight to memory. With AVX2 only, the same holds for quarter turns whose destination and
 *   output rows start on 64-byte lines and whose output width is a multiple of 16. It is complete
 *   and visible to other threads when the call returns.
 * - width or height <= 0, null planes, planes[0] or strides, null destination, strides[0] < width,
 *   or (with chroma) a null planes[1] or strides[1] < 2 x (width / 2): output width and height are
 *   set to 0 and nothing else is written or logged. Null outputWidth / outputHeight: converted,
 *   the size is not reported. */
LUMVEX_API void LXPixelBufferOutputConvert(uint8_t* const* planes, int32_t reserved1,
                                           int32_t format, int32_t width, int32_t height,
                                           const int32_t* strides, intptr_t reserved2,
                                           int32_t orientation, bool mirror, uint8_t* scratch,
                                           uint8_t* destination, int32_t* outputWidth,
                                           int32_t* outputHeight);

/* Audio spectrum output: a power spectrum of fixed size, for example of a microphone's samples
 * inside its handler. Not reference counted: the host owns the handle from Create to Release.
 * Calls on one output are made one at a time; separate outputs may run on different threads. */

/* Creates a power-spectrum output for transforms of count samples and writes its handle (owned by
 * the host) to *output. A count below 2 or above 16777216 (2^24), or a failed allocation, writes
 * null; a null output pointer makes nothing. Everything Forward needs (tables and working
 * buffers) is allocated here. Any thread. */
LUMVEX_API void LXAudioSpectrumOutputCreate(int32_t count, void** output);
/* Writes H = count / 2 powers into spectrum[0..H-1] and nothing past them. The block is the first
 * min(sampleCount, count) samples, taken with the BLAS increment rule (sample i is
 * samples[i * stride]; a negative stride starts at the far end, sample i being
 * samples[(n - 1 - i) * -stride] for n samples taken; a stride of 0 repeats samples[0]), zero
 * padded to count. With L the largest power of two not above count and X the DFT of the first L
 * samples: spectrum[0] = (2 X[0])^2 + (2 X[L/2])^2, spectrum[k] = 4 |X[k]|^2 for 0 < k < L/2, and
 * for L/2 <= k < H (count not a power of two) the untransformed sample 2k squared plus sample 2k+1
 * squared. No window, no normalisation; bin k is k * sampleRate / L Hz. Each call depends only on
 * its arguments. A sampleCount of 0 or below writes H zeros. A null or wrong-kind handle (an
 * object that is not a spectrum output, at least 8 readable bytes), null samples or a null
 * spectrum do nothing. samples must hold every value the stride and sampleCount reach. Allocates
 * nothing and takes no lock: safe on the delivery thread of a microphone. */
LUMVEX_API void LXAudioSpectrumOutputForward(void* output, const float* samples, int32_t stride,
                                             int32_t sampleCount, float* spectrum);
/* Destroys the output; null or a wrong-kind handle does nothing. The handle is invalid afterwards. */
LUMVEX_API void LXAudioSpectrumOutputRelease(void* output);

#ifdef __cplusplus
}
#endif

#endif /* LUMVEX_H */

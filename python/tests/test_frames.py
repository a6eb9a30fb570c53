"""Frames through the package: what a frame holds, the hand-off to a slow loop, conversion to
RGBA, callbacks that raise, and streams that end under the loop."""

import threading
import time
import tracemalloc

import numpy as np
import pytest

import lumvex
from conftest import BACK, FRONT, lines
from lumvex import Orientation, virtual

BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255)]


def sensor_index(luma):
    """The frame number the virtual sensor writes into rows 0 and 1 (32 blocks of 8 pixels)."""
    bits = luma[0, 4:256:8] > 128
    return int("".join("1" if b else "0" for b in bits), 2)


def test_a_frame_holds_its_size_strides_planes_and_time(back_camera):
    before = time.monotonic_ns()
    with back_camera.stream(width=1280, height=720, fps=60) as frames:
        frame = next(frames)
        assert frame.size == (1280, 720) and frame.format == lumvex.ImageFormat.YCBCR420
        assert before - 100_000_000 < frame.timestamp < time.monotonic_ns()
        luma, chroma = frame.planes
        assert luma.shape == (720, 1280) and chroma.shape == (360, 640, 2)
        assert frame.strides == (luma.strides[0], chroma.strides[0])
        assert all(s >= 1280 and s % 64 == 0 for s in frame.strides)  # the handset's padded rows
        assert not luma.flags.writeable
        with pytest.raises(ValueError):
            luma[0, 0] = 1
        assert frame.vertically_mirrored  # a back camera
        assert frame.exif["ISOSpeedRatings"] == 100 and frame.exif["FocalLength"] == pytest.approx(4.25)
        fx = frame.intrinsic_matrix[0, 0]
        assert fx == pytest.approx(640 / np.tan(np.radians(63 / 2)), rel=1e-4)
        number = sensor_index(luma)
        second = next(frames)
        # 60 frames a second, numbered by the sensor (a busy machine may make the loop miss one)
        apart = sensor_index(second.planes[0]) - number
        assert apart >= 1
        assert (second.timestamp - frame.timestamp) == pytest.approx(apart * 1e9 / 60, rel=0.01)


def test_a_frame_is_valid_for_its_step_and_a_copy_for_ever(back_camera):
    with back_camera.stream(640, 480, metadata=False) as frames:
        first = next(frames)
        assert first.exif is None and first.intrinsic_matrix is None
        kept = first.copy()
        number = sensor_index(first.planes[0])
        second = next(frames)
        assert not first.valid and second.valid
        with pytest.raises(lumvex.LumvexError, match="copy"):
            first.planes
        next(frames)
        next(frames)  # by now every slot of the stream has been written again
        assert sensor_index(kept.planes[0]) == number
        assert kept.rgba().shape == (480, 640, 4)


def test_a_slow_loop_never_slows_the_camera_and_memory_stays_flat(back_camera):
    tracemalloc.start()
    try:
        with back_camera.stream(1280, 720, fps=60) as frames:
            stats = virtual.camera_statistics(BACK)
            started = time.monotonic()
            sizes = []
            numbers = []
            for frame in frames:
                numbers.append(sensor_index(frame.planes[0]))
                time.sleep(0.1)  # a loop six times slower than the camera
                sizes.append(tracemalloc.get_traced_memory()[0])
                if len(numbers) == 15:
                    break
            elapsed = time.monotonic() - started
            after = virtual.camera_statistics(BACK)
            delivered, dropped, taken = frames.delivered, frames.dropped, frames.received
            assert back_camera.statistics().dropped <= 3
    finally:
        tracemalloc.stop()
    produced = after["frames_produced"] - stats["frames_produced"]
    assert produced >= 0.7 * 60 * elapsed  # the camera kept its rate (the loop alone would allow 10 fps)
    assert after["frames_dropped"] - stats["frames_dropped"] <= 3  # the handler never held it up
    assert dropped >= delivered - taken - 1 and dropped > 40  # the hand-off dropped, and counted
    # each loop step sees the newest frame: consecutive frames are about six sensor frames apart
    gaps = np.diff(numbers[2:])
    assert gaps.min() >= 3 and np.median(gaps) >= 5
    assert max(sizes[3:]) - sizes[3] < 1_000_000  # a frame is 1.4 MB: none piles up


def test_closing_the_camera_while_a_stream_is_iterated_ends_the_loop(back_camera):
    seen = []
    with back_camera.stream(640, 480) as frames:
        threading.Timer(0.2, back_camera.close).start()
        for frame in frames:
            seen.append(frame)
        assert back_camera.closed
    assert len(seen) >= 2
    assert seen[-1].planes[0].shape == (480, 640)  # still readable: the memory is the stream's


def test_a_stream_ends_when_the_platform_ends_the_session(back_camera):
    with back_camera.stream(640, 480) as frames:
        next(frames)
        threading.Timer(0.1, virtual.end_session, (BACK,)).start()
        started = time.monotonic()
        list(frames)
        assert time.monotonic() - started < 2


def test_a_stream_raises_when_no_frame_comes_in_time(back_camera):
    with back_camera.stream(640, 480, timeout=0.3) as frames:
        next(frames)
        # the platform slows the sensor to a frame every two seconds
        virtual.set_camera_state(BACK, active_min_frame_duration_value=2, active_min_frame_duration_timescale=1)
        with pytest.raises(lumvex.TimeoutError):
            for _ in range(3):
                next(frames)


def test_a_camera_that_does_not_start_raises_with_the_librarys_line(back_camera, caplog):
    virtual.inject_failure(BACK, virtual.Failure.DEVICE_INPUT, "no sensor")
    with pytest.raises(lumvex.StartError) as raised:
        back_camera.stream()
    assert raised.value.log_line.startswith("Lumvex Error: CameraDevice virtual.camera.back")
    assert raised.value.log_line in lines(caplog, "Lumvex Error: ")
    assert not back_camera.running
    virtual.clear_failure(BACK, virtual.Failure.DEVICE_INPUT)
    with back_camera.stream() as frames:
        assert next(frames).size == (1920, 1080)


def test_an_exception_in_a_frame_callback_is_reported_and_streaming_goes_on(back_camera, caplog):
    got = []
    done = threading.Event()

    def on_frame(frame):
        got.append(frame.index)
        if frame.index == 1:
            raise ValueError("bad frame handling")
        if len(got) == 6:
            done.set()

    back_camera.start(on_frame)
    assert done.wait(5)
    back_camera.stop()
    assert back_camera.handler_errors == 1 and isinstance(back_camera.last_handler_error, ValueError)
    records = [r for r in caplog.records if r.exc_info and "handler of camera virtual.camera.back" in r.getMessage()]
    assert len(records) == 1 and "bad frame handling" in str(records[0].exc_info[1])
    count = len(got)
    time.sleep(0.1)
    assert len(got) == count  # nothing after stop


def test_a_callback_may_close_its_own_camera():
    camera = lumvex.camera(BACK)
    calls = []
    closed = threading.Event()

    def on_frame(frame):
        calls.append(frame.index)
        camera.close()
        closed.set()

    camera.start(on_frame)
    assert closed.wait(5)
    time.sleep(0.2)
    assert calls == [0] and camera.closed


# ---- RGBA ---------------------------------------------------------------------------------

def corner_colours(rgba, inset):
    h, w, _ = rgba.shape
    return {"top-left": rgba[inset, inset, :3], "top-right": rgba[inset, w - 1 - inset, :3],
            "bottom-left": rgba[h - 1 - inset, inset, :3], "bottom-right": rgba[h - 1 - inset, w - 1 - inset, :3]}


@pytest.mark.parametrize("orientation, mirror, marker, shape", [
    (Orientation.NONE, False, "top-left", (480, 640)),
    (Orientation.NONE, True, "bottom-left", (480, 640)),
    (Orientation.ROTATE_180, False, "bottom-right", (480, 640)),
    (Orientation.ROTATE_180, True, "top-right", (480, 640)),
    (Orientation.ROTATE_CLOCKWISE, False, "top-right", (640, 480)),
    (Orientation.ROTATE_CLOCKWISE, True, "top-left", (640, 480)),
    (Orientation.ROTATE_COUNTER_CLOCKWISE, False, "bottom-left", (640, 480)),
    (Orientation.ROTATE_COUNTER_CLOCKWISE, True, "bottom-right", (640, 480)),
])
def test_rgba_turns_and_flips_the_picture(back_camera, orientation, mirror, marker, shape):
    with back_camera.stream(640, 480) as frames:
        rgba = next(frames).rgba(orientation=orientation, mirror=mirror)
    assert rgba.shape == shape + (4,) and rgba.dtype == np.uint8 and (rgba[..., 3] == 255).all()
    black = {corner for corner, c in corner_colours(rgba, 30).items() if c.max() < 20}
    assert black == {marker}  # the black orientation marker of the picture's first corner


@pytest.mark.parametrize("camera_id, marker", [(BACK, "bottom-left"), (FRONT, "top-left")])
def test_rgba_is_upright_by_default_as_the_command_line_host_writes_it(camera_id, marker):
    # The frame's own mirror flag: a back camera's bottom-up rows come out top-down, as `lumvex
    # snapshot` writes them (its marker at the bottom), a front camera's as they are.
    with lumvex.camera(camera_id) as camera, camera.stream(640, 480) as frames:
        frame = next(frames)
        rgba = frame.rgba().copy()  # the stream reuses its output array
        assert (rgba == frame.rgba(mirror=frame.vertically_mirrored)).all()
        assert not (rgba == frame.rgba(mirror=not frame.vertically_mirrored)).all()
    black = {corner for corner, c in corner_colours(rgba, 30).items() if c.max() < 20}
    assert black == {marker}


@pytest.mark.parametrize("pixel_format, image_format", [("420f", lumvex.ImageFormat.YCBCR420),
                                                        ("420v", lumvex.ImageFormat.YCBCR420_VIDEO_RANGE)])
def test_rgba_colours_are_the_bars(back_camera, pixel_format, image_format):
    virtual.set_pixel_format(BACK, pixel_format)
    with back_camera.stream(1280, 720) as frames:
        frame = next(frames)
        assert frame.format == image_format  # the range the camera sends, which rgba() reads it in
        rgba = frame.rgba()
        grey_left = (8 * sensor_index(frame.planes[0])) % 1280 // 2 * 2
    bar = 1280 // 7
    for k, colour in enumerate(BARS):
        x = k * bar + bar // 2
        if grey_left - 2 <= x < grey_left + 42:
            continue  # under the moving grey bar
        assert np.abs(rgba[360, x, :3].astype(int) - colour).max() <= 3, k


def test_rgba_reuses_the_streams_array_unless_given_one(back_camera):
    with back_camera.stream(640, 480) as frames:
        first = next(frames).rgba()
        assert next(frames).rgba() is first
        mine = np.zeros((480, 640, 4), np.uint8)
        assert next(frames).rgba(out=mine) is mine and mine[..., 3].min() == 255
        frame = next(frames)
        for out, orientation, error in [(np.zeros((10, 10, 4), np.uint8), Orientation.NONE, ValueError),
                                        (np.zeros((480, 640, 4), np.float32), Orientation.NONE, ValueError),
                                        (None, 7, ValueError), (None, "none", TypeError)]:
            with pytest.raises(error):
                frame.rgba(orientation=orientation, out=out)
        with pytest.raises(TypeError):
            frame.rgba(mirror=1)


def test_a_frame_that_is_not_420f_does_not_convert(back_camera, caplog):
    virtual.set_pixel_format(BACK, "BGRA")
    with back_camera.stream(640, 480) as frames:
        frame = next(frames)
        assert frame.format == lumvex.ImageFormat.BGRA8888
        (plane,) = frame.planes
        assert plane.shape == (480, 640, 4)
        with pytest.raises(lumvex.LumvexError) as raised:
            frame.rgba()
    assert raised.value.log_line == "Lumvex Error: PixelBufferOutput::Convert failed because image is not YCbCr420"


def test_front_camera_frames_read_top_down():
    with lumvex.camera(FRONT) as camera, camera.stream() as frames:
        frame = next(frames)
        assert not frame.vertically_mirrored and frame.intrinsic_matrix is None
        assert frame.size == (1280, 720)


def test_statistics_count_the_session_the_library_delivered(back_camera):
    assert back_camera.statistics() == (0, 0, 0)  # before the first session
    with back_camera.stream(640, 480) as frames:
        for frame in frames:
            if frame.index == 9:
                break
        taken_at = time.monotonic_ns()
    stats = back_camera.statistics()  # the last session, once stopped
    assert stats.delivered >= 10 and stats.delivered == frames.delivered
    assert stats.dropped == 0  # the package's handler never held the camera up
    assert 0 < stats.last_delivery_time <= taken_at
    assert isinstance(stats, lumvex.StreamStatistics)
    back_camera.close()
    with pytest.raises(lumvex.DeviceClosedError):
        back_camera.statistics()


def read_png(path):
    import struct
    import zlib
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = {}, 8
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        assert struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0] == zlib.crc32(kind + body)
        chunks[kind] = chunks.get(kind, b"") + body
        at += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    assert (depth, colour) == (8, 6)
    raw = np.frombuffer(zlib.decompress(chunks[b"IDAT"]), np.uint8).reshape(height, width * 4 + 1)
    assert not raw[:, 0].any()  # no filter on any row
    return raw[:, 1:].reshape(height, width, 4)


def test_a_frame_saved_as_png_reads_back_the_same(back_camera, tmp_path):
    with back_camera.stream(640, 480) as frames:
        rgba = next(frames).rgba(orientation=Orientation.ROTATE_CLOCKWISE)
        lumvex.write_png(tmp_path / "f.png", rgba)
    np.testing.assert_array_equal(read_png(tmp_path / "f.png"), rgba)
    with pytest.raises(ValueError):
        lumvex.write_png(tmp_path / "g.png", rgba[..., :3])
    with pytest.raises(ValueError):
        lumvex.write_png(tmp_path / "g.png", b"\x00" * 7, 1, 2)


def test_a_new_stream_ends_the_one_before(back_camera):
    first = back_camera.stream(640, 480)
    next(first)
    with back_camera.stream() as second:
        assert len(list(first)) <= 1  # the first session stopped: at most a frame left waiting
        assert next(second).size == (640, 480)
    first.close()


def test_photo_inside_the_cameras_own_frame_callback_is_refused(back_camera):
    errors = []
    done = threading.Event()

    def on_frame(frame):
        try:
            back_camera.photo(timeout=1)
        except lumvex.LumvexError as error:
            errors.append(error)
        done.set()

    back_camera.start(on_frame)
    assert done.wait(5)
    back_camera.stop()
    assert errors and "own frame callback" in str(errors[0])


def test_a_borrowed_frame_is_the_cameras_own_memory_for_the_length_of_its_callback(back_camera, caplog):
    seen, kept, copies = [], [], []
    done = threading.Event()

    def on_frame(frame):
        luma, chroma = frame.planes
        # the same numbered, padded, read-only picture as a copied frame, and it converts
        seen.append((sensor_index(luma), luma.shape, chroma.shape, luma.flags.writeable, frame.rgba().shape,
                     frame.exif is None))
        if len(seen) == 2:
            kept.append(frame)                # the frame itself: it refuses once the call is over
            copies.append((sensor_index(luma), frame.copy()))
        if len(seen) == 3:
            kept.append(luma[4:8])            # a view of the camera's memory: reported
        if len(seen) == 6:
            done.set()

    back_camera.preview_resolution = (640, 480)
    back_camera.start(on_frame, borrow=True, metadata=False)
    assert done.wait(5)
    back_camera.stop()
    numbers = [s[0] for s in seen]
    assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers)
    assert all(s[1:] == ((480, 640), (240, 320, 2), False, (480, 640, 4), True) for s in seen)
    with pytest.raises(lumvex.LumvexError, match="lent to its callback"):
        kept[0].planes
    with pytest.raises(lumvex.LumvexError):
        kept[0].rgba()
    number, copy = copies[0]
    assert copy.valid and sensor_index(copy.planes[0]) == number and copy.rgba().shape == (480, 640, 4)
    warnings = [r for r in caplog.records if "kept a view of a borrowed frame" in r.getMessage()]
    assert len(warnings) == 1  # once per session, however many frames follow


def test_borrow_takes_a_bool(back_camera):
    with pytest.raises(TypeError):
        back_camera.start(lambda frame: None, borrow=1)
    assert not back_camera.running

"""Photos: what camera.photo() returns and how it behaves when photos are late or fail."""

import math
import threading
import time

import numpy as np
import pytest

import lumvex
from conftest import BACK, FRONT
from lumvex import FlashMode, virtual


def test_a_photo_has_its_size_exif_and_intrinsic_matrix(back_camera):
    back_camera.photo_resolution = (4032, 2268)
    before = time.monotonic_ns()
    photo = back_camera.photo(flash=FlashMode.ON)
    assert before <= photo.timestamp <= time.monotonic_ns()
    assert photo.size == (4032, 2268) and photo.format == lumvex.ImageFormat.YCBCR420
    assert photo.exif == pytest.approx({"ExposureBiasValue": 0.0, "ExposureTime": 1 / 60, "FocalLength": 4.25,
                                        "FNumber": 1.8, "BrightnessValue": 2.603, "ISOSpeedRatings": 100.0},
                                       abs=1e-3)
    fx = (4032 / 2) / math.tan(math.radians(63 / 2))
    np.testing.assert_allclose(photo.intrinsic_matrix, [[fx, 0, 2016], [0, fx, 1134], [0, 0, 1]], rtol=1e-4)
    assert virtual.camera_statistics(BACK)["last_photo_flash_mode"] == FlashMode.ON
    assert photo.rgba().shape == (2268, 4032, 4)
    # the camera ran for the photo only
    assert not back_camera.running


def test_a_photo_while_streaming_keeps_the_stream(back_camera):
    with back_camera.stream(1280, 720) as frames:
        next(frames)
        photo = back_camera.photo()
        assert back_camera.running
        assert next(frames).size == (1280, 720)
    assert photo.valid and photo.planes[0].shape[1] == photo.width


def test_photos_report_only_the_exif_the_camera_gave():
    with lumvex.camera(FRONT) as camera:
        virtual.set_exif(FRONT, virtual.Exif.NO_ISO)
        photo = camera.photo()
    assert "ISOSpeedRatings" not in photo.exif and "ExposureTime" in photo.exif
    assert photo.intrinsic_matrix is None  # the front camera has no calibration data


def test_a_late_photo_times_out_and_is_not_taken_for_the_next(back_camera):
    virtual.set_photo_delay(BACK, 400)
    with back_camera.stream(640, 480):
        with pytest.raises(lumvex.TimeoutError):
            back_camera.photo(timeout=0.1)
        virtual.set_photo_delay(BACK, 10)
        time.sleep(0.5)  # the late photo arrives meanwhile
        requested = time.monotonic_ns()
        photo = back_camera.photo()
    assert photo.timestamp >= requested


def test_photos_from_two_threads_each_get_their_own(back_camera):
    results = []
    with back_camera.stream(640, 480):
        threads = [threading.Thread(target=lambda: results.append(back_camera.photo())) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
    assert len(results) == 3 and len({id(p) for p in results}) == 3


def test_a_camera_that_cannot_start_takes_no_photo(back_camera):
    with virtual.failure(BACK, virtual.Failure.SESSION_INPUT):
        with pytest.raises(lumvex.StartError):
            back_camera.photo()
    assert back_camera.photo().size == (1920, 1080)

"""Where the package finds liblumvex: beside itself, in the prefix it was installed into, in the
source tree's default build, then through the loader; otherwise an error naming what was tried."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import PYTHON_DIR, SOURCE_DIR

BUILD_LIBRARY = os.path.join(SOURCE_DIR, "build", "default", "liblumvex.so")
PROBE = "import lumvex; print(lumvex.native.library_path); print(lumvex.VERSION_NUMBER)"


def run(path_entry, cwd, env_extra=None):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    env["PYTHONPATH"] = path_entry
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", PROBE], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=60)


@pytest.fixture
def bare_copy(tmp_path):
    """The package on its own, outside any source tree."""
    shutil.copytree(os.path.join(PYTHON_DIR, "lumvex"), tmp_path / "site" / "lumvex",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path / "site"


def test_from_the_source_tree_it_takes_the_default_build(tmp_path):
    result = run(PYTHON_DIR, tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.path.samefile(result.stdout.splitlines()[0], BUILD_LIBRARY)


def test_a_library_beside_the_package_comes_first(bare_copy, tmp_path):
    shutil.copy(BUILD_LIBRARY, bare_copy / "lumvex" / "liblumvex.so")
    result = run(str(bare_copy), tmp_path, {"LD_LIBRARY_PATH": os.path.dirname(BUILD_LIBRARY)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == str(bare_copy / "lumvex" / "liblumvex.so")


def test_then_the_dynamic_loader(bare_copy, tmp_path):
    result = run(str(bare_copy), tmp_path, {"LD_LIBRARY_PATH": os.path.dirname(BUILD_LIBRARY)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["liblumvex.so.1", "1.0"]


def test_nothing_found_names_every_place_tried(bare_copy, tmp_path):
    result = run(str(bare_copy), tmp_path)
    assert result.returncode != 0
    assert "LibraryNotFoundError" in result.stderr
    for tried in (bare_copy / "lumvex" / "liblumvex.so.1", bare_copy / "lumvex" / "liblumvex.so"):
        assert f"{tried}: no such file" in result.stderr
    assert "liblumvex.so.1 through the dynamic loader" in result.stderr
    assert "find_library" in result.stderr


def test_the_cmake_install_puts_a_working_package_into_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", os.path.join(SOURCE_DIR, "build", "default"), "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    packages = list(prefix.glob("lib/python3*/*-packages/lumvex/__init__.py"))
    assert len(packages) == 1
    site = packages[0].parent.parent
    result = run(str(site), tmp_path)
    assert result.returncode == 0, result.stderr
    loaded = result.stdout.splitlines()[0]
    assert loaded.startswith(str(prefix)) and os.path.basename(loaded) == "liblumvex.so.1"
    # A moved prefix still works: the package notes the library relative to itself.
    moved = tmp_path / "moved"
    shutil.move(str(prefix), str(moved))
    result = run(str(site).replace(str(prefix), str(moved)), tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0].startswith(str(moved))


@pytest.mark.parametrize("script", [
    # a camera delivering into a callback, never closed
    "c = lumvex.camera(); c.start(lambda f: f.planes); time.sleep(0.2)",
    # a stream iterated by a daemon thread when the main thread ends
    "import threading\n"
    "c = lumvex.camera()\n"
    "threading.Thread(target=lambda: [f.rgba() for f in c.stream(timeout=None)], daemon=True).start()\n"
    "time.sleep(0.3)",
    # a microphone running, its device object dropped
    "m = lumvex.microphone(); m.start(lambda b: b.samples.sum()); time.sleep(0.1); m = None",
    # a permission answer still on its way, log lines flowing
    "from lumvex import virtual as v\n"
    "v.set_permission_answer(lumvex.PermissionType.CAMERA, v.Answer.GRANT, 300)\n"
    "lumvex.request_permission_async(lumvex.PermissionType.CAMERA, print)\n"
    "c = lumvex.camera(); c.start(lambda f: None)",
])
def test_the_interpreter_exits_cleanly_whatever_still_runs(script, tmp_path):
    code = f"import time, lumvex\nlumvex.virtual.activate()\n{script}\nprint('end')\n"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = PYTHON_DIR
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("end")
    assert not any(s in result.stderr for s in ("Fatal", "Traceback", "Exception ignored")), result.stderr


def test_without_numpy_the_package_hands_out_memoryviews_and_arrays(tmp_path):
    script = """
import sys
sys.modules["numpy"] = None  # as on a machine without python3-numpy
import array, lumvex
lumvex.virtual.activate()
with lumvex.camera() as camera, camera.stream(640, 480) as frames:
    frame = next(frames)
    luma, chroma = frame.planes
    assert isinstance(luma, memoryview) and luma.readonly
    assert luma.nbytes == frame.strides[0] * 480 and chroma.nbytes == frame.strides[1] * 240
    rgba = frame.rgba()
    assert isinstance(rgba, bytearray) and len(rgba) == 640 * 480 * 4 and rgba[3::4] == b"\\xff" * (640 * 480)
    assert len(frame.intrinsic_matrix) == 3
with lumvex.microphone() as mic:
    recording = mic.record(0.2, rate=8000, channels=2)
    assert isinstance(recording.samples, array.array) and len(recording.samples) == 3200
    assert recording.frames == 1600
    recording.write_wav("r.wav")
    with mic.stream() as blocks:
        block = next(blocks)
        assert block.samples.format == "f" and len(block.samples) == block.frames * 2
power = lumvex.Spectrum(256).power(list(recording.samples[:512:2]))
assert isinstance(power, array.array) and len(power) == 128 and max(power) > 0
print("ok")
"""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = PYTHON_DIR
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr

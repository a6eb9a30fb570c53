"""The examples run as a user would run them, on the virtual handset."""

import os
import subprocess
import sys
import wave

import pytest

from conftest import PYTHON_DIR

EXAMPLES = os.path.join(PYTHON_DIR, "examples")


@pytest.mark.parametrize("example, arguments, output, expected", [
    ("frames.py", ["--frames", "5", "--width", "640", "--height", "480", "--out", "f.png"], "f.png", "5 frames"),
    ("photo.py", ["--out", "p.png", "--flash", "auto"], "p.png", "ExposureTime"),
    ("record.py", ["--seconds", "0.3", "--rate", "8000", "--channels", "2", "--out", "r.wav"], "r.wav",
     "2400 frames"),
    ("power_chart.py", ["--seconds", "0.5", "--size", "2048"], None, "strongest frequency"),
])
def test_an_example_runs_and_writes_what_it_says(example, arguments, output, expected, tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = subprocess.run([sys.executable, os.path.join(EXAMPLES, example)] + arguments, cwd=tmp_path,
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert expected in result.stdout
    if output is not None:
        assert (tmp_path / output).stat().st_size > 1000
    if example == "power_chart.py":  # the handset's 440 Hz tone, in bins of 7.8 Hz
        assert abs(float(result.stdout.split("strongest frequency ")[1].split()[0]) - 440) < 8
    if output == "r.wav":
        with wave.open(str(tmp_path / output)) as f:
            assert (f.getnchannels(), f.getframerate(), f.getnframes()) == (2, 8000, 2400)

"""The package is tested from the source tree: python/ goes first on the path, so the package
finds the library of the tree's default build (build/default/liblumvex.so)."""

import gc
import logging
import os
import sys

import pytest

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(PYTHON_DIR)
sys.path.insert(0, PYTHON_DIR)

import lumvex  # noqa: E402
from lumvex import devices, virtual  # noqa: E402

BACK = "virtual.camera.back"
FRONT = "virtual.camera.front"
BUILTIN_MIC = "virtual.mic.builtin"
USB_MIC = "virtual.mic.usb"


@pytest.fixture(autouse=True)
def handset(caplog):
    """Every test starts on a fresh default virtual handset and leaves no device open."""
    caplog.set_level(logging.INFO, logger="lumvex")
    virtual.activate()
    virtual.reset(virtual.Content.DEFAULT)
    yield
    devices.close_all()
    gc.collect()


@pytest.fixture
def back_camera():
    with lumvex.camera(BACK) as camera:
        yield camera


@pytest.fixture
def builtin_mic():
    with lumvex.microphone(BUILTIN_MIC) as mic:
        yield mic


def lines(caplog, prefix=""):
    return [r.getMessage() for r in caplog.records if r.name == "lumvex" and r.getMessage().startswith(prefix)]

"""Microphones: settings, recordings and block streams."""

from __future__ import annotations

import ctypes
import threading
import time

from . import native
from ._device import Device, Stream, _CallbackSink, _Owner, _StreamSink, positive
from ._errors import LumvexError, TimeoutError
from .images import finite, np


class _AudioSlot:
    __slots__ = ("buffer", "capacity", "generation", "array")

    def __init__(self):
        self.buffer = None
        self.capacity = 0
        self.generation = 0
        self.array = None

    def reserve(self, count: int) -> None:
        if count > self.capacity:
            self.capacity = max(count, 1024)
            self.buffer = (ctypes.c_float * self.capacity)()
            self.array = np.frombuffer(self.buffer, dtype=np.float32) if np is not None else None


class AudioBlock:
    """One block of converted audio, valid until the stream hands out the next one."""

    __slots__ = ("_slot", "_generation", "count", "sample_rate", "channels", "timestamp", "index")

    def __init__(self, slot, count, sample_rate, channels, timestamp, index):
        self._slot = slot
        self._generation = slot.generation
        self.count = count
        self.sample_rate = sample_rate
        self.channels = channels
        self.timestamp = timestamp  # host-clock ticks (CLOCK_MONOTONIC ns on the virtual handset)
        self.index = index

    @property
    def frames(self) -> int:
        return self.count // self.channels if self.channels else 0

    @property
    def valid(self) -> bool:
        return self._slot.generation == self._generation

    @property
    def samples(self):
        """float32 samples: shape (frames,) for mono, (frames, channels) otherwise (NumPy), else an
        interleaved read-only memoryview of floats."""
        if not self.valid:
            raise LumvexError(f"audio block {self.index} is no longer valid (keep one with block.copy())")
        if np is not None:
            array = self._slot.array[:self.count]
            array = array if self.channels == 1 else array.reshape(-1, self.channels)
            view = array.view()
            view.flags.writeable = False
            return view
        return memoryview(self._slot.buffer).cast("B").cast("f")[:self.count].toreadonly()

    def copy(self):
        """The samples as an array of their own."""
        samples = self.samples
        if np is not None:
            return samples.copy()
        import array
        return array.array("f", samples)


def _audio_item(handle, slot, index, owner):
    L = native.lib()
    count = max(0, L.LXAudioBufferSampleCount(handle))
    slot.reserve(count)
    data = L.LXAudioBufferData(handle)
    if data and count:
        ctypes.memmove(slot.buffer, data, count * 4)
    slot.generation += 1
    return AudioBlock(slot, count, L.LXAudioBufferSampleRate(handle), L.LXAudioBufferChannelCount(handle),
                      L.LXAudioBufferTimestamp(handle), index)


class Recording:
    """What Microphone.record() returns: ``samples`` (float32, (frames,) for mono or
    (frames, channels); an interleaved array.array('f') without NumPy), the rate, the channel
    count and the first block's time."""

    def __init__(self, samples, sample_rate: int, channels: int, timestamp: int):
        self.samples = samples
        self.sample_rate = sample_rate
        self.channels = channels
        self.timestamp = timestamp

    @property
    def frames(self) -> int:
        return len(self.samples) if np is not None else len(self.samples) // self.channels

    @property
    def duration(self) -> float:
        return self.frames / self.sample_rate if self.sample_rate else 0.0

    def write_wav(self, path) -> None:
        """Writes the recording as a 16-bit PCM WAV file."""
        import wave
        if np is not None:
            pcm = (np.clip(self.samples, -1.0, 1.0) * 32767.0).round().astype("<i2").tobytes()
        else:
            import array
            pcm = array.array("h", (int(round(max(-1.0, min(1.0, s)) * 32767.0)) for s in self.samples)).tobytes()
        with wave.open(str(path), "wb") as out:
            out.setnchannels(self.channels)
            out.setsampwidth(2)
            out.setframerate(self.sample_rate)
            out.writeframes(pcm)

    def __repr__(self) -> str:
        return f"<lumvex.Recording {self.frames} frames, {self.sample_rate} Hz, {self.channels} ch>"


class _RecordSink:
    def __init__(self, owner: _Owner, frames: int, channels: int):
        self.owner = owner
        self.wanted = frames * channels
        self.buffer = (ctypes.c_float * self.wanted)()
        self.filled = 0
        self.timestamp = None
        self.rate = 0
        self.done = threading.Event()

    def deliver(self, handle) -> None:
        if self.filled >= self.wanted:
            return
        L = native.lib()
        count = L.LXAudioBufferSampleCount(handle)
        data = L.LXAudioBufferData(handle)
        if self.timestamp is None:
            self.timestamp = L.LXAudioBufferTimestamp(handle)
            self.rate = L.LXAudioBufferSampleRate(handle)
        take = min(count, self.wanted - self.filled)
        if data and take > 0:
            ctypes.memmove(ctypes.addressof(self.buffer) + self.filled * 4, data, take * 4)
            self.filled += take
        if self.filled >= self.wanted:
            self.done.set()

    def end(self) -> None:
        self.done.set()

    def describe(self) -> str:
        return f"recording of {self.owner.description}"


class Microphone(Device):
    """A microphone. Its settings (sample_rate, channels, echo_cancellation) are read at start."""

    _kind = "microphone"

    @property
    def sample_rate(self) -> int:
        """Sample rate of delivered audio, Hz (44100 after discovery)."""
        return self._call(native.lib().LXAudioDeviceSampleRate)

    @sample_rate.setter
    def sample_rate(self, rate) -> None:
        rate = positive(rate, "sample rate")
        if rate > 384000:
            raise ValueError(f"sample rate {rate} is above 384000 Hz")
        self._call(native.lib().LXAudioDeviceSetSampleRate, rate)

    @property
    def channels(self) -> int:
        """Channel count of delivered audio (1 after discovery)."""
        return self._call(native.lib().LXAudioDeviceChannelCount)

    @channels.setter
    def channels(self, count) -> None:
        count = positive(count, "channel count")
        if count > 32:
            raise ValueError(f"channel count {count} is above 32")
        self._call(native.lib().LXAudioDeviceSetChannelCount, count)

    @property
    def echo_cancellation(self) -> bool:
        """While running: whether voice processing is on now; otherwise the stored setting."""
        return bool(self._call(native.lib().LXAudioDeviceEchoCancellation))

    @echo_cancellation.setter
    def echo_cancellation(self, enabled) -> None:
        if not isinstance(enabled, bool):
            raise TypeError("echo_cancellation is True or False")
        self._call(native.lib().LXAudioDeviceSetEchoCancellation, enabled)

    def _configure(self, rate, channels, echo_cancellation) -> None:
        if rate is not None:
            self.sample_rate = rate
        if channels is not None:
            self.channels = channels
        if echo_cancellation is not None:
            self.echo_cancellation = echo_cancellation

    def start(self, callback) -> None:
        """Streams audio into callback(block), on the platform's audio thread. The block's memory is
        reused once the callback returns (keep samples with block.copy()). Exceptions in the
        callback are logged and counted (handler_errors); blocks keep coming."""
        if not callable(callback):
            raise TypeError("callback must be callable")
        self._start(_CallbackSink(self._owner, callback, _audio_item, _AudioSlot))

    def stream(self, rate: int | None = None, channels: int | None = None, echo_cancellation: bool | None = None,
               *, queue: int = 32, timeout: float | None = 5.0) -> Stream:
        """Starts the microphone and returns a Stream of AudioBlocks (use it in a ``with`` block).
        At most queue blocks wait for the loop; when it falls further behind, the oldest is dropped."""
        stream = Stream(self, positive(queue, "queue"), timeout, _AudioSlot)
        self._configure(rate, channels, echo_cancellation)
        self._start(_StreamSink(self._owner, stream._handoff, _audio_item, stream))
        return stream

    def record(self, seconds: float, rate: int = 16000, channels: int = 1, echo_cancellation: bool = False,
               *, timeout: float | None = None) -> Recording:
        """Records seconds of audio (exactly round(seconds * rate) frames) and stops. The rate,
        channel count and echo cancellation stay the microphone's settings afterwards. Raises
        lumvex.TimeoutError when the audio does not arrive within timeout (default: seconds + 5)."""
        seconds = finite(seconds, "seconds")
        if seconds <= 0:
            raise ValueError("seconds must be positive")
        self._configure(rate, channels, echo_cancellation)
        frames = int(round(seconds * self.sample_rate))
        channels = self.channels
        if frames <= 0:
            raise ValueError(f"{seconds} s at {self.sample_rate} Hz is no frame at all")
        sink = _RecordSink(self._owner, frames, channels)
        self._start(sink)
        deadline = time.monotonic() + (seconds + 5.0 if timeout is None else timeout)
        try:
            while not sink.done.wait(0.1):
                if time.monotonic() > deadline:
                    raise TimeoutError(f"{self._owner.description} delivered {sink.filled // channels} of "
                                       f"{frames} frames in time")
                if not self.running:
                    break
        finally:
            self.stop()
        if sink.filled < sink.wanted:
            raise LumvexError(f"{self._owner.description} stopped after {sink.filled // channels} of "
                              f"{frames} frames")
        if np is not None:
            samples = np.frombuffer(sink.buffer, dtype=np.float32).copy()
            if channels > 1:
                samples = samples.reshape(-1, channels)
        else:
            import array
            samples = array.array("f", memoryview(sink.buffer).cast("B").cast("f"))
        return Recording(samples, sink.rate or self.sample_rate, channels, sink.timestamp or 0)



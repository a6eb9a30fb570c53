"""Power spectra of audio samples."""

from __future__ import annotations

import array
import ctypes
import threading
from ctypes import POINTER, byref, c_float, c_void_p

from . import native
from ._errors import DeviceClosedError
from .devices import int32
from .images import np

_MAX_COUNT = 1 << 24


class Spectrum:
    """A power spectrum of count samples (LXAudioSpectrumOutputForward): power(samples) gives
    count // 2 bins, bin k at k * sample_rate / L Hz (L the largest power of two not above
    count); no window, no normalisation. One call at a time per Spectrum (calls are serialised);
    close() (or the end of a ``with`` block, or collection) frees it."""

    def __init__(self, count: int):
        count = int32(count, "count")
        if not 2 <= count <= _MAX_COUNT:
            raise ValueError(f"count must be 2 to {_MAX_COUNT}, not {count}")
        handle = c_void_p()
        native.lib().LXAudioSpectrumOutputCreate(count, byref(handle))
        if not handle.value:
            raise MemoryError(f"no spectrum output of {count} samples could be made")
        self.count = count
        self.bins = count // 2
        self._handle = handle.value
        self._lock = threading.Lock()
        self._finalizer = _finalize(self, self._handle, self._lock)

    @property
    def transform_size(self) -> int:
        """L: the largest power of two not above count."""
        return 1 << (self.count.bit_length() - 1)

    def frequencies(self, sample_rate: float):
        """The centre frequency of each bin, Hz."""
        step = sample_rate / self.transform_size
        if np is not None:
            return np.arange(self.bins, dtype=np.float64) * step
        return [k * step for k in range(self.bins)]

    def power(self, samples, out=None):
        """The power spectrum of the first count samples (fewer are zero padded).

        samples: a float32 NumPy array (any positive stride: a column of a (frames, channels)
        array works as it is; other dtypes and layouts are converted), or any buffer or sequence of
        floats. out: a float32 array of at least count // 2 values to write into (else a new one)."""
        pointer, stride, n, keep = self._samples(samples)
        if out is None:
            out = np.empty(self.bins, dtype=np.float32) if np is not None else array.array("f", bytes(4 * self.bins))
        destination = self._destination(out)
        with self._lock:
            if self._handle is None:
                raise DeviceClosedError("the spectrum output is closed")
            native.lib().LXAudioSpectrumOutputForward(self._handle, pointer, stride, n, destination)
        del keep
        return out

    def _samples(self, samples):
        if np is not None and not isinstance(samples, np.ndarray):
            try:
                samples = np.asarray(samples, dtype=np.float32)
            except (TypeError, ValueError) as error:
                raise TypeError(f"samples must be numbers: {error}") from None
        if np is not None:
            if samples.ndim != 1:
                samples = samples.reshape(-1)  # copies only when it must
            if samples.dtype != np.float32 or samples.strides[0] <= 0 or samples.strides[0] % 4:
                samples = np.ascontiguousarray(samples, dtype=np.float32)
            n = min(len(samples), _MAX_COUNT)
            stride = samples.strides[0] // 4 if n > 1 else 1
            return ctypes.cast(samples.ctypes.data, POINTER(c_float)), stride, n, samples
        values = (c_float * len(samples))(*samples)
        return values, 1, min(len(values), _MAX_COUNT), values

    def _destination(self, out):
        if np is not None and isinstance(out, np.ndarray):
            if out.dtype != np.float32 or not out.flags.c_contiguous or not out.flags.writeable:
                raise ValueError("out must be a writable, C-contiguous float32 array")
            if out.size < self.bins:
                raise ValueError(f"out holds {out.size} values; the spectrum has {self.bins}")
            return ctypes.cast(out.ctypes.data, POINTER(c_float))
        view = memoryview(out)
        if view.readonly or view.nbytes < self.bins * 4:
            raise ValueError(f"out must be a writable buffer of at least {self.bins} floats")
        return ctypes.cast(ctypes.addressof((ctypes.c_char * view.nbytes).from_buffer(out)), POINTER(c_float))

    def close(self) -> None:
        with self._lock:
            self._handle = None
        self._finalizer()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<lumvex.Spectrum {self.count} samples>"


def _finalize(spectrum, handle, lock):
    import weakref

    def release():
        with lock:
            native.lib().LXAudioSpectrumOutputRelease(handle)
    return weakref.finalize(spectrum, release)


__all__ = ["Spectrum"]

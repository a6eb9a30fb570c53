"""Camera frames and photos on the Python side.

A frame or photo is copied, during its handler call, out of the library's buffer into memory that
Python owns (a slot), plane by plane with the library's row strides kept; its Exif values and
intrinsic matrix are read then too. So nothing a frame hands out can point into memory the library
has taken back: a view kept too long shows a later frame, never freed memory.

The one exception is a borrowed frame (``Camera.start(callback, borrow=True)``): its planes are
the library's own buffer, with no copy, and valid only while the callback runs. Once it returns the
frame refuses every access, and a view the callback kept is reported in the log; reading such a view
afterwards reads memory the camera reuses or has unmapped.
"""

from __future__ import annotations

import ctypes
import math
import sys
from ctypes import POINTER, byref, c_float, c_int32, c_uint8

from . import native
from ._bridge import captured_lines, last_error
from ._errors import LumvexError
from .enums import ImageFormat, Orientation, coerce

try:  # NumPy is optional: without it planes are memoryviews and rgba() a bytearray
    import numpy as np
except ImportError:  # pragma: no cover - exercised on machines without python3-numpy
    np = None

_ALIGN = 64

EXIF_KEYS = (
    ("ExposureBiasValue", native.LXImageMetadataKeyExposureBias),
    ("ExposureTime", native.LXImageMetadataKeyExposureDuration),
    ("FocalLength", native.LXImageMetadataKeyFocalLength),
    ("FNumber", native.LXImageMetadataKeyFNumber),
    ("BrightnessValue", native.LXImageMetadataKeyBrightness),
    ("ISOSpeedRatings", native.LXImageMetadataKeyISO),
)


def _aligned(size: int) -> int:
    return (size + _ALIGN - 1) // _ALIGN * _ALIGN


class PlaneLayout:
    """Geometry of one plane: samples across, rows, bytes per sample and per row, bytes in all."""
    __slots__ = ("width", "height", "pixel_stride", "row_stride", "size", "offset")

    def __init__(self, width, height, pixel_stride, row_stride, size, offset):
        self.width, self.height = width, height
        self.pixel_stride, self.row_stride = pixel_stride, row_stride
        self.size, self.offset = size, offset

    def key(self):
        return (self.width, self.height, self.pixel_stride, self.row_stride, self.size, self.offset)


class Slot:
    """Memory of one frame, reused from frame to frame; its views are made once per layout."""
    __slots__ = ("buffer", "address", "capacity", "generation", "layout_key", "views", "bytes_views",
                 "planes_array", "strides_array", "prepared", "output_size")

    def __init__(self):
        self.buffer = None
        self.address = 0
        self.capacity = 0
        self.generation = 0
        self.layout_key = None
        self.views = None
        self.bytes_views = None
        self.planes_array = (POINTER(c_uint8) * 2)()
        self.strides_array = (c_int32 * 2)()
        self.prepared = None  # the layout planes_array and strides_array were filled for
        self.output_size = (c_int32(), c_int32())

    def reserve(self, size: int) -> None:
        if size > self.capacity:
            self.buffer = (c_uint8 * (size + _ALIGN))()
            base = ctypes.addressof(self.buffer)
            self.address = (base + _ALIGN - 1) // _ALIGN * _ALIGN
            self.capacity = size
            self.layout_key = None


class FrameInfo:
    """What a frame's handler call read besides the pixels."""
    __slots__ = ("width", "height", "format", "timestamp", "vertically_mirrored", "planar", "planes",
                 "exif", "intrinsic_matrix")


def read_metadata(L, image, info: FrameInfo) -> None:
    exif = {}
    value = c_float()
    for name, key in EXIF_KEYS:
        if L.LXCameraImageMetadata(image, key, byref(value), 1):
            exif[name] = value.value
    info.exif = exif
    matrix = (c_float * 9)()
    if L.LXCameraImageMetadata(image, native.LXImageMetadataKeyIntrinsicMatrix, matrix, 9):
        info.intrinsic_matrix = tuple(tuple(matrix[3 * r + c] for c in range(3)) for r in range(3))
    else:
        info.intrinsic_matrix = None


def copy_image(L, image, slot: Slot, metadata: bool) -> FrameInfo:
    """Copies a camera image, borrowed for the handler call, into slot. Runs on a delivery thread."""
    info = FrameInfo()
    info.width = L.LXCameraImageWidth(image)
    info.height = L.LXCameraImageHeight(image)
    info.format = L.LXCameraImageFormat(image)
    info.timestamp = L.LXCameraImageTimestamp(image)
    info.vertically_mirrored = L.LXCameraImageVerticallyMirrored(image)
    count = L.LXCameraImagePlaneCount(image)
    layouts = []
    sources = []
    offset = 0
    if count > 0:
        info.planar = True
        for plane in range(count):
            size = max(0, L.LXCameraImagePlaneDataSize(image, plane))
            layouts.append(PlaneLayout(L.LXCameraImagePlaneWidth(image, plane), L.LXCameraImagePlaneHeight(image, plane),
                                       L.LXCameraImagePlanePixelStride(image, plane),
                                       L.LXCameraImagePlaneRowStride(image, plane), size, offset))
            sources.append(L.LXCameraImagePlaneData(image, plane))
            offset += _aligned(size)
    else:
        info.planar = False
        size = max(0, L.LXCameraImageDataSize(image))
        row = L.LXCameraImageRowStride(image)
        pixel = 4 if info.format in (native.LXImageFormatBGRA8888, native.LXImageFormatRGBA8888) else 1
        layouts.append(PlaneLayout(info.width, info.height, pixel, row, size, 0))
        sources.append(L.LXCameraImageData(image))
        offset = _aligned(size)
    slot.reserve(offset)
    for layout, source in zip(layouts, sources):
        if source and layout.size:
            ctypes.memmove(slot.address + layout.offset, source, layout.size)
    key = tuple(layout.key() for layout in layouts)
    if key != slot.layout_key:
        slot.layout_key = key
        slot.views = None
        slot.bytes_views = None
    info.planes = layouts
    if metadata:
        read_metadata(L, image, info)
    else:
        info.exif = None
        info.intrinsic_matrix = None
    slot.generation += 1
    return info


class BorrowedSlot(Slot):
    """A frame's planes where the library has them, lent for one handler call: layouts' offsets are
    the planes' own addresses (address 0)."""
    __slots__ = ("lent",)

    def __init__(self):
        super().__init__()
        self.buffer = self  # no memory of its own; any object will do for the prepared check
        self.lent = []      # views handed out during the current call

    def reserve(self, size: int) -> None:  # never holds memory
        pass


def borrow_image(L, image, slot: BorrowedSlot, metadata: bool) -> FrameInfo:
    """Describes a camera image, borrowed for the handler call, without copying its pixels."""
    info = FrameInfo()
    info.width = L.LXCameraImageWidth(image)
    info.height = L.LXCameraImageHeight(image)
    info.format = L.LXCameraImageFormat(image)
    info.timestamp = L.LXCameraImageTimestamp(image)
    info.vertically_mirrored = L.LXCameraImageVerticallyMirrored(image)
    count = L.LXCameraImagePlaneCount(image)
    layouts = []
    if count > 0:
        info.planar = True
        for plane in range(count):
            address = ctypes.cast(L.LXCameraImagePlaneData(image, plane), ctypes.c_void_p).value or 0
            size = max(0, L.LXCameraImagePlaneDataSize(image, plane)) if address else 0
            layouts.append(PlaneLayout(L.LXCameraImagePlaneWidth(image, plane), L.LXCameraImagePlaneHeight(image, plane),
                                       L.LXCameraImagePlanePixelStride(image, plane),
                                       L.LXCameraImagePlaneRowStride(image, plane), size, address))
    else:
        info.planar = False
        address = ctypes.cast(L.LXCameraImageData(image), ctypes.c_void_p).value or 0
        size = max(0, L.LXCameraImageDataSize(image)) if address else 0
        pixel = 4 if info.format in (native.LXImageFormatBGRA8888, native.LXImageFormatRGBA8888) else 1
        layouts.append(PlaneLayout(info.width, info.height, pixel, L.LXCameraImageRowStride(image), size, address))
    info.planes = layouts
    slot.layout_key = tuple(layout.key() for layout in layouts)
    slot.views = None
    slot.bytes_views = None
    slot.prepared = None
    if metadata:
        read_metadata(L, image, info)
    else:
        info.exif = None
        info.intrinsic_matrix = None
    slot.generation += 1
    return info


def end_loan(slot: BorrowedSlot) -> bool:
    """After the handler call: the frame refuses every access from now on. True when the callback
    kept one of the views it was lent, or their tuple (they point at memory the camera reuses)."""
    slot.generation += 1
    kept = False
    views = slot.views
    slot.views = None
    if views is not None and sys.getrefcount(views) > 2:  # the local name and getrefcount's argument
        kept = True
    del views
    for view in slot.lent:
        if sys.getrefcount(view) > 2:  # the list and getrefcount's argument
            kept = True
    slot.lent.clear()
    slot.bytes_views = None
    slot.prepared = None
    return kept


def _borrowed_views(slot: BorrowedSlot, info: FrameInfo, numpy_views: bool):
    if slot.views is None:
        views = []
        for layout in info.planes:
            memory = (c_uint8 * layout.size).from_address(layout.offset) if layout.size else bytearray()
            view = memoryview(memory).cast("B").toreadonly()
            if numpy_views:
                view = _ndarray(view, 0, PlaneLayout(layout.width, layout.height, layout.pixel_stride,
                                                     layout.row_stride, layout.size, 0))
            views.append(view)
        slot.views = tuple(views)
        slot.lent.extend(views)
    return slot.views


def _slot_memory(slot: Slot):
    """The slot's memory as a read-only byte view that keeps its buffer alive, and the offset of
    its aligned start: views made from it stay valid even after the slot takes a larger buffer."""
    memory = memoryview(slot.buffer).cast("B").toreadonly()
    return memory, slot.address - ctypes.addressof(slot.buffer)


def _plane_views(slot: Slot, info: FrameInfo, numpy_views: bool):
    if isinstance(slot, BorrowedSlot):
        return _borrowed_views(slot, info, numpy_views)
    if numpy_views:
        if slot.views is None:
            memory, start = _slot_memory(slot)
            slot.views = tuple(_ndarray(memory, start, layout) for layout in info.planes)
        return slot.views
    if slot.bytes_views is None:
        memory, start = _slot_memory(slot)
        slot.bytes_views = tuple(memory[start + layout.offset:start + layout.offset + layout.size]
                                 for layout in info.planes)
    return slot.bytes_views


def _ndarray(memory, start: int, layout: PlaneLayout):
    if layout.size == 0 or layout.height <= 0 or layout.width <= 0 or layout.row_stride <= 0:
        return np.zeros((0, 0), dtype=np.uint8)
    rows = min(layout.height, layout.size // layout.row_stride)
    if layout.pixel_stride > 1:
        shape = (rows, layout.width, layout.pixel_stride)
        strides = (layout.row_stride, layout.pixel_stride, 1)
    else:
        shape = (rows, layout.width)
        strides = (layout.row_stride, 1)
    return np.ndarray(shape, dtype=np.uint8, buffer=memory, offset=start + layout.offset, strides=strides)


class Frame:
    """One picture: a preview frame while its iteration step lasts, or a photo (kept).

    ``planes`` are read-only views (NumPy arrays of shape (rows, width) for luma and
    (rows, width, 2) for interleaved chroma or (rows, width, 4) for BGRA when NumPy is installed,
    flat memoryviews otherwise) over rows ``strides`` bytes apart. A streamed frame's memory is
    reused once the stream hands out a later frame: use :meth:`copy` to keep one."""

    __slots__ = ("_slot", "_generation", "_info", "_owner", "index", "__weakref__")

    def __init__(self, slot: Slot, info: FrameInfo, owner=None, index: int = 0):
        self._slot = slot
        self._generation = slot.generation
        self._info = info
        self._owner = owner  # the stream whose slots and output arrays this frame uses, or None
        self.index = index

    # ---- what the frame is
    @property
    def width(self) -> int:
        return self._info.width

    @property
    def height(self) -> int:
        return self._info.height

    @property
    def size(self) -> tuple[int, int]:
        return (self._info.width, self._info.height)

    @property
    def format(self) -> ImageFormat:
        try:
            return ImageFormat(self._info.format)
        except ValueError:
            return ImageFormat.UNKNOWN

    @property
    def timestamp(self) -> int:
        """Presentation (frame) or capture (photo) time, nanoseconds of CLOCK_MONOTONIC, the clock
        of ``time.monotonic_ns()``."""
        return self._info.timestamp

    @property
    def time(self) -> float:
        """``timestamp`` in seconds."""
        return self._info.timestamp / 1e9

    @property
    def vertically_mirrored(self) -> bool:
        """True when the picture's rows are stored bottom-up, as the platform says (the virtual
        handset's back cameras; a Linux camera only when its node's video transform flips it);
        ``rgba()`` takes it by default, for the upright picture."""
        return self._info.vertically_mirrored

    @property
    def strides(self) -> tuple[int, ...]:
        """Bytes per row of each plane."""
        return tuple(layout.row_stride for layout in self._info.planes)

    @property
    def plane_sizes(self) -> tuple[tuple[int, int], ...]:
        """(width in samples, rows) of each plane."""
        return tuple((layout.width, layout.height) for layout in self._info.planes)

    @property
    def exif(self) -> dict[str, float] | None:
        """The frame's Exif values by their Exif names; values the camera did not report are left
        out. None when the stream was opened with ``metadata=False``."""
        return dict(self._info.exif) if self._info.exif is not None else None

    @property
    def intrinsic_matrix(self):
        """The 3x3 intrinsic matrix (NumPy array, else a tuple of rows), or None."""
        m = self._info.intrinsic_matrix
        if m is None:
            return None
        return np.array(m, dtype=np.float32) if np is not None else m

    @property
    def valid(self) -> bool:
        """False once the stream has reused this frame's memory for a later frame."""
        return self._slot.generation == self._generation

    def _check(self) -> None:
        if self._slot.generation != self._generation:
            if isinstance(self._slot, BorrowedSlot):
                raise LumvexError(f"frame {self.index} is no longer valid: it was lent to its callback, which "
                                  "has returned (keep a frame with frame.copy() inside the callback)")
            raise LumvexError(f"frame {self.index} is no longer valid: its stream has moved on "
                              "(keep a frame with frame.copy())")

    @property
    def planes(self):
        self._check()
        return _plane_views(self._slot, self._info, np is not None)

    def copy(self) -> "Frame":
        """A frame of its own, valid for as long as it is kept."""
        self._check()
        if isinstance(self._slot, BorrowedSlot):
            return self._copy_borrowed()
        slot = Slot()
        slot.reserve(self._slot.capacity)
        ctypes.memmove(slot.address, self._slot.address, self._slot.capacity)
        slot.layout_key = self._slot.layout_key
        slot.generation = 1
        return Frame(slot, self._info, None, self.index)

    def _copy_borrowed(self) -> "Frame":
        info = FrameInfo()
        for name in FrameInfo.__slots__:
            setattr(info, name, getattr(self._info, name))
        layouts, offset = [], 0
        for layout in self._info.planes:
            layouts.append(PlaneLayout(layout.width, layout.height, layout.pixel_stride, layout.row_stride,
                                       layout.size, offset))
            offset += _aligned(layout.size)
        info.planes = layouts
        slot = Slot()
        slot.reserve(offset)
        for source, target in zip(self._info.planes, layouts):
            if source.size:
                ctypes.memmove(slot.address + target.offset, source.offset, source.size)
        slot.layout_key = tuple(layout.key() for layout in layouts)
        slot.generation = 1
        return Frame(slot, info, None, self.index)

    def __repr__(self) -> str:
        return (f"<lumvex.Frame {self.index} {self.width}x{self.height} {self.format.name} "
                f"t={self.time:.6f}>")

    # ---- conversion
    def rgba(self, orientation=Orientation.NONE, mirror: bool | None = None, out=None):
        """The picture as packed RGBA rows (A = 255), flipped top to bottom first when mirror is
        set, then turned by orientation (quarter turns give height x width). mirror None (the
        default) takes the frame's own ``vertically_mirrored``, which gives the upright picture
        from any camera, as the command-line host and the C recipe do; True or False flips or
        keeps the rows as they are stored.

        Returns an array of shape (rows, columns, 4) (a bytearray without NumPy). For a streamed
        frame it is the stream's own output array, reused by the next rgba() call of the same
        size; pass ``out`` (a C-contiguous uint8 buffer of the output's size) to keep results.
        Only "420f" and "420v" frames convert; any other format raises LumvexError with the
        library's line."""
        self._check()
        if type(orientation) is not Orientation:
            orientation = coerce(Orientation, orientation, "orientation")
        if mirror is None:
            mirror = bool(self._info.vertically_mirrored)
        elif mirror is not False and mirror is not True:
            raise TypeError("mirror must be a bool or None")
        info = self._info
        turned = orientation is Orientation.ROTATE_CLOCKWISE or orientation is Orientation.ROTATE_COUNTER_CLOCKWISE
        columns, rows = (info.height, info.width) if turned else (info.width, info.height)
        if out is None:
            if self._owner is not None:
                out, destination = self._owner.output(rows, columns)
            else:
                out = _new_output(rows, columns)
                destination = _address_of(out, rows * columns * 4)
        else:
            destination = _address_of(out, rows * columns * 4)
        return _convert(self._slot, info, orientation, mirror, destination, out)


def _new_output(rows: int, columns: int):
    if np is not None:
        raw = np.empty(rows * columns * 4 + _ALIGN, dtype=np.uint8)
        start = (-raw.ctypes.data) % _ALIGN
        return raw[start:start + rows * columns * 4].reshape(rows, columns, 4)
    return bytearray(rows * columns * 4)


def _address_of(out, size: int) -> int:
    if np is not None and isinstance(out, np.ndarray):
        if not out.flags.c_contiguous or not out.flags.writeable or out.dtype != np.uint8:
            raise ValueError("out must be a writable, C-contiguous uint8 array")
        if out.nbytes < size:
            raise ValueError(f"out holds {out.nbytes} bytes; the picture needs {size}")
        return ctypes.cast(out.ctypes.data, POINTER(c_uint8))
    view = memoryview(out)
    if view.readonly or not view.c_contiguous:
        raise ValueError("out must be a writable, contiguous buffer")
    if view.nbytes < size:
        raise ValueError(f"out holds {view.nbytes} bytes; the picture needs {size}")
    return (c_uint8 * view.nbytes).from_buffer(out)


def _prepare(slot: Slot, info: FrameInfo) -> None:
    planes = slot.planes_array
    strides = slot.strides_array
    layouts = info.planes
    planes[0] = planes[1] = None
    strides[0] = strides[1] = 0
    if info.planar and layouts:
        planes[0] = ctypes.cast(slot.address + layouts[0].offset, POINTER(c_uint8))
        strides[0] = layouts[0].row_stride
        if len(layouts) > 1 and layouts[1].size:
            planes[1] = ctypes.cast(slot.address + layouts[1].offset, POINTER(c_uint8))
            strides[1] = layouts[1].row_stride
    slot.prepared = (slot.buffer, slot.layout_key)


def _convert(slot: Slot, info: FrameInfo, orientation: int, mirror: bool, destination, out):
    L = native.lib()
    keep = slot.buffer  # alive for the call, whatever the slot does meanwhile
    prepared = slot.prepared
    if prepared is None or prepared[0] is not keep or prepared[1] is not slot.layout_key:
        _prepare(slot, info)
    width, height = slot.output_size
    width.value = height.value = 0
    if info.format not in (native.LXImageFormatYCbCr420, native.LXImageFormatYCbCr420VideoRange):
        with captured_lines() as lines:
            L.LXPixelBufferOutputConvert(slot.planes_array, 0, info.format, info.width, info.height,
                                         slot.strides_array, 0, orientation, mirror, None, destination,
                                         byref(width), byref(height))
        raise LumvexError(f"a {_format_name(info.format)} frame cannot be converted to RGBA", last_error(lines))
    L.LXPixelBufferOutputConvert(slot.planes_array, 0, info.format, info.width, info.height, slot.strides_array,
                                 0, orientation, mirror, None, destination, byref(width), byref(height))
    if width.value == 0 or height.value == 0:
        raise LumvexError(f"the {info.width}x{info.height} frame could not be converted")
    del keep
    return out


def _format_name(code: int) -> str:
    try:
        return ImageFormat(code).name
    except ValueError:
        return f"format {code}"


def finite(value, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{what} must be finite, not {value}")
    return value


__all__ = ["Frame"]

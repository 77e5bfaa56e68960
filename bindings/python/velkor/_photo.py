"""Photos, pictures and encoding over the C API."""

from __future__ import annotations

import _thread
import atexit
import ctypes
import os
import sys
from collections.abc import Sequence
from ctypes import byref

from . import _errors, _lib

# What a decode does not need is imported where it is used, or only by type
# checkers: typing alone (with re and contextlib) weighs more in a process
# than the rest of the package's Python (threading and queue: image
# sequences only).
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union
else:
    from ._records import NamedTuple

_L = _lib.load()


def _check(error: object) -> None:
    _errors.check(_L, error)


def _name(table: int, value: int) -> str:
    return _lib.string(_L.velkor_name(table, value))


def _value(table: int, name: str, what: str, choices: Sequence[str]) -> int:
    if not isinstance(name, str):
        raise TypeError(f"{what} must be a str, not {type(name).__name__}")
    value = _L.velkor_name_value(table, name.encode())
    if value < 0:
        raise ValueError(f"{what} must be one of {', '.join(map(repr, choices))}, not {name!r}")
    return int(value)


#: The library's version, "MAJOR.MINOR.PATCH".
library_version: str = _lib.string(_L.velkor_version())

#: Where the library was loaded from, and how it was found.
library_path: str = _L.path
library_found_by: str = _L.found_by


def available_cores() -> int:
    """The processors this process may use."""
    return int(_L.velkor_available_cores())


def load_decoders() -> None:
    """Loads libavcodec now rather than at the first decode (which otherwise
    pays for it). DecoderUnavailableError when it cannot be loaded."""
    _check(_L.velkor_load_decoders())


# ---------------------------------------------------------------- logging

_log_lock = _thread.allocate_lock()
_log_callback: Optional[Any] = None


def set_log_handler(handler: Optional[Callable[[int, str], None]]) -> None:
    """Receives each line that libavcodec logs while the library decodes, as
    handler(level, line) with libavcodec's level (16 error, 24 warning, 32
    info, ...), on the decoding threads; None (the default) drops them. An
    exception the handler raises is dropped. The handler must not call
    velkor."""
    global _log_callback
    if handler is not None and not callable(handler):
        raise TypeError("the log handler must be callable or None")
    with _log_lock:
        if handler is None:
            _L.velkor_set_log_callback(_lib.NO_LOG_CALLBACK, None)
            _log_callback = None
            return

        receive = handler

        def forward(_user: Any, level: int, line: bytes) -> None:
            try:
                receive(int(level), _lib.string(line))
            except BaseException:  # the library's threads cannot take it
                pass

        callback = _lib.LogCallback(forward)
        _L.velkor_set_log_callback(callback, None)
        _log_callback = callback  # kept alive while the library may call it


@atexit.register
def _drop_log_handler() -> None:
    # Before the interpreter is torn down: the library's threads must not
    # call into it after that.
    if _log_callback is not None:
        set_log_handler(None)


# ---------------------------------------------------------------- the shared pool


class _InUse:
    """A library handle that calls on any number of threads use at once:
    freed once it is closed and the last call using it has returned."""

    def __init__(self, what: str) -> None:
        self._lock = _thread.allocate_lock()
        self._users = 0
        self._closing = False
        self._what = what

    def _handle_for_use(self) -> Any:  # under the lock
        raise NotImplementedError

    def _free(self) -> None:  # under the lock, once
        raise NotImplementedError

    def _enter(self) -> Any:
        with self._lock:
            if self._closing:
                raise ValueError(f"the {self._what} is closed")
            handle = self._handle_for_use()
            self._users += 1
            return handle

    def _leave(self) -> None:
        with self._lock:
            self._users -= 1
            if self._closing and self._users == 0:
                self._free()

    def _close(self) -> None:
        with self._lock:
            if self._closing:
                return
            self._closing = True
            if self._users == 0:
                self._free()


class _SharedPool(_InUse):
    """One library pool of every core, made when first used, which the calls
    that give no `threads` share; freed at exit."""

    def __init__(self) -> None:
        super().__init__("shared pool (the interpreter is exiting)")
        self._pool: Optional[Any] = None

    def _handle_for_use(self) -> Any:
        if self._pool is None:
            pool = _lib.PoolP()
            _check(_L.velkor_pool_create(0, byref(pool)))
            self._pool = pool
        return self._pool

    def _free(self) -> None:
        pool, self._pool = self._pool, None
        if pool is not None:
            _L.velkor_pool_free(pool)

    acquire = _InUse._enter
    release = _InUse._leave
    at_exit = _InUse._close


_shared_pool = _SharedPool()
atexit.register(_shared_pool.at_exit)


# ---------------------------------------------------------------- descriptions


class Colour(NamedTuple):
    """A colour description: ITU-T H.273 code points (2: unspecified)."""

    primaries: int
    transfer: int
    matrix: int
    full_range: bool


class AppleGainMap(NamedTuple):
    """Apple's gain map: the XMP's HDRGainMap version and the maker note's
    headroom tags 33 and 48 (None when absent; 48 is then taken as 0)."""

    version: Optional[str]
    maker_note_33: Optional[float]
    maker_note_48: Optional[float]


class IsoGainMap(NamedTuple):
    """ISO 21496-1 metadata: headrooms and the map's range in stops, offsets
    in linear light (SDR white 1), per channel (one channel repeats)."""

    minimum_version: int
    writer_version: int
    multi_channel: bool
    use_base_colour_space: bool
    backward_direction: bool
    base_hdr_headroom: float
    alternate_hdr_headroom: float
    gain_map_min: Tuple[float, float, float]
    gain_map_max: Tuple[float, float, float]
    gamma: Tuple[float, float, float]
    base_offset: Tuple[float, float, float]
    alternate_offset: Tuple[float, float, float]


class GainMap(NamedTuple):
    """An image's HDR gain map. `usable`: an HDR decode applies it and JPEG
    output keeps it; else `problem` says why not."""

    kind: str  # "apple" or "iso"
    item: int
    tmap_item: Optional[int]
    width: int
    height: int
    headroom: float  # stops above SDR white
    usable: bool
    problem: Optional[str]
    apple: Optional[AppleGainMap]
    iso: Optional[IsoGainMap]


class ImageInfo(NamedTuple):
    """An image of a photo, as a viewer shows it (width and height after
    rotation, mirroring and clean aperture)."""

    item: int
    role: str  # "top-level", "thumbnail" or "auxiliary"
    width: int
    height: int
    has_alpha: bool
    bit_depth: int  # of the coded luma; 0 when the file does not say
    primary: bool
    item_type: str  # "hvc1", "av01", "grid", "iovl", ...
    codec: Optional[str]  # "HEVC", "AV1", "AVC" or "JPEG" (of a derived image: its first input's)
    master_item: Optional[int]  # thumbnails and auxiliary images: the image they belong to
    auxiliary_kind: str  # "none", "alpha", "depth" or "other"
    auxiliary_type: Optional[str]  # the URN of an auxiliary image's type
    premultiplied_alpha: bool
    chroma: str  # "4:2:0", ...
    decodable: bool
    not_decodable_reason: Optional[str]
    colour: Colour  # the file's nclx; 2 (unspecified) where it has none
    gain_map: Optional[GainMap]


class TrackInfo(NamedTuple):
    """A track of the file: an image sequence ("pict": bursts, animations)
    or a video ("vide"); others are listed too, not decodable."""

    track: int  # the track ID
    handler: str
    codec: str  # the samples' sample entry type: "hvc1", "avc1", "av01", ...
    width: int
    height: int
    frame_count: int  # the frames shown (after the edit list)
    timescale: int  # units of a second
    duration: int  # of all frames, in timescale units
    rate: Tuple[int, int]  # frames a second, as (numerator, denominator)
    bit_depth: int
    chroma: str
    default: bool  # the track decoded when none is named
    decodable: bool
    not_decodable_reason: Optional[str]

    @property
    def frames_per_second(self) -> float:
        return self.rate[0] / self.rate[1] if self.rate[1] else 0.0


class Report(NamedTuple):
    """What a decode found: the item decoded, the size given, and each
    finding of damage the decoder concealed (or metadata left out)."""

    item: int
    width: int
    height: int
    damaged: bool
    warnings: Tuple[str, ...]
    thumbnail_item: Optional[int] = None  # the embedded thumbnail a fit scaled in place of the image
    track: Optional[int] = None  # of a track's frames: the track, the first frame and how many
    frame: Optional[int] = None
    frame_count: Optional[int] = None


def _report(report: Any) -> Report:
    count = _L.velkor_report_warning_count(report)
    return Report(item=int(_L.velkor_report_item(report)), width=int(_L.velkor_report_width(report)),
                  thumbnail_item=int(_L.velkor_report_thumbnail_item(report)) or None,
                  **_report_frames(report),
                  height=int(_L.velkor_report_height(report)), damaged=bool(_L.velkor_report_damaged(report)),
                  warnings=tuple(_lib.string(_L.velkor_report_warning(report, i)) for i in range(count)))


def _report_frames(report: Any) -> Dict[str, Optional[int]]:
    track = int(_L.velkor_report_track(report)) if _L.has("velkor_report_track") else 0
    if not track:
        return {}
    return {"track": track, "frame": int(_L.velkor_report_frame(report)),
            "frame_count": int(_L.velkor_report_frame_count(report))}


def _optional(text: Optional[bytes]) -> Optional[str]:
    return _lib.string(text) or None


def _gain_map(raw: _lib.velkor_gain_map) -> GainMap:
    kind = _name(_lib.NAMES_GAIN_MAP_KIND, raw.kind)
    apple = iso = None
    if kind == "apple":
        apple = AppleGainMap(version=_optional(raw.apple_version),
                             maker_note_33=raw.maker_note_33 if raw.has_maker_note_33 else None,
                             maker_note_48=raw.maker_note_48 if raw.has_maker_note_48 else None)
    elif kind == "iso":
        def three(values: Any) -> Tuple[float, float, float]:
            return (float(values[0]), float(values[1]), float(values[2]))

        iso = IsoGainMap(minimum_version=raw.minimum_version, writer_version=raw.writer_version,
                         multi_channel=bool(raw.multi_channel), use_base_colour_space=bool(raw.use_base_colour_space),
                         backward_direction=bool(raw.backward_direction), base_hdr_headroom=raw.base_hdr_headroom,
                         alternate_hdr_headroom=raw.alternate_hdr_headroom, gain_map_min=three(raw.gain_map_min),
                         gain_map_max=three(raw.gain_map_max), gamma=three(raw.gamma),
                         base_offset=three(raw.base_offset), alternate_offset=three(raw.alternate_offset))
    return GainMap(kind=kind, item=raw.item_id, tmap_item=raw.tmap_item_id or None, width=raw.width,
                   height=raw.height, headroom=raw.headroom, usable=bool(raw.usable), problem=_optional(raw.problem),
                   apple=apple, iso=iso)


# ---------------------------------------------------------------- pictures

_MODES = {"RGB": (1, ctypes.c_uint8, 3), "RGBA": (2, ctypes.c_uint8, 4), "RGB16": (3, ctypes.c_uint16, 3),
          "RGBA16": (4, ctypes.c_uint16, 4)}
_MODE_OF_FORMAT = {value[0]: mode for mode, value in _MODES.items()}


class Picture:
    """Decoded pixels: `height` rows of `width` pixels, each `channels`
    samples (uint8, or uint16 in the machine's byte order for the 16-bit
    modes), rows packed one after another. The picture is its pixels'
    buffer: memoryview(picture) has the shape (height, width, channels),
    numpy.asarray(picture) shares its memory, and both keep it alive. The
    pixels stay valid after the photo is closed."""

    # Set on each instance.
    _handle: Any
    _size: Tuple[int, int]
    _mode: str
    _report: Report

    @property
    def width(self) -> int:
        return self._size[0]

    @property
    def height(self) -> int:
        return self._size[1]

    @property
    def mode(self) -> str:
        """"RGB", "RGBA", "RGB16" or "RGBA16"."""
        return self._mode

    @property
    def channels(self) -> int:
        return _MODES[self._mode][2]

    @property
    def bit_depth(self) -> int:
        """8 or 16."""
        return 16 if self._mode.endswith("16") else 8

    @property
    def stride(self) -> int:
        """Bytes from one row to the next."""
        return self.width * self.channels * (self.bit_depth // 8)

    @property
    def nbytes(self) -> int:
        return self.stride * self.height

    @property
    def damaged(self) -> bool:
        """The decoder concealed damage in the coded data: the picture is
        shown, but not as encoded (`warnings` says what)."""
        return self._report.damaged

    @property
    def warnings(self) -> Tuple[str, ...]:
        return self._report.warnings

    @property
    def item(self) -> int:
        """The image item decoded."""
        return self._report.item

    @property
    def report(self) -> Report:
        return self._report

    @property
    def colour(self) -> Colour:
        """The picture's colour description: the file's nclx, else the coded
        stream's; PQ (transfer 16) for an HDR decode."""
        raw = _lib.velkor_colour(size=ctypes.sizeof(_lib.velkor_colour))
        _check(_L.velkor_picture_colour(self._handle, byref(raw)))
        return Colour(primaries=raw.colour_primaries, transfer=raw.transfer_characteristics,
                      matrix=raw.matrix_coefficients, full_range=bool(raw.full_range))

    @property
    def icc(self) -> Optional[bytes]:
        """The file's ICC profile of the image, or None."""
        raw = _lib.velkor_colour(size=ctypes.sizeof(_lib.velkor_colour))
        _check(_L.velkor_picture_colour(self._handle, byref(raw)))
        return ctypes.string_at(raw.icc, raw.icc_size) if raw.icc and raw.icc_size else None

    @property
    def __array_interface__(self) -> Dict[str, Any]:
        sample = "|u1" if self.bit_depth == 8 else ("<u2" if sys.byteorder == "little" else ">u2")
        return {"version": 3, "shape": (self.height, self.width, self.channels), "typestr": sample,
                "data": (ctypes.addressof(self), False)}  # type: ignore[arg-type]

    def tobytes(self) -> bytes:
        """A copy of the pixels."""
        return bytes(memoryview(self).cast("B"))  # type: ignore[arg-type]

    def encode(self, format: str = "PNG", *, quality: int = 90, png_level: int = 6, png16: str = "scale",
               jpeg444: bool = False, chroma: str = "nearest", png_bit_depth: Optional[int] = None,
               threads: int = 0) -> bytes:
        """The picture as a PNG or JPEG file (without the photo's metadata);
        a PNG of the picture's own bit depth unless png_bit_depth says."""
        options = _encode_options(format, quality=quality, png_level=png_level, png16=png16, jpeg444=jpeg444,
                                  metadata=False, chroma=chroma, keep_gain_map=False, png_bit_depth=png_bit_depth)
        if options.format == 2:
            raise ValueError("a decoded picture is RGB: Y4M holds the samples as coded (Photo.encode makes it)")
        pool, own = _pool_for(_check_threads(threads))
        try:
            out = _lib.BufferP()
            _check(_L.velkor_picture_encode(self._handle, byref(options), pool, byref(out)))
        finally:
            _pool_done(pool, own)
        return _take_buffer(out)

    def __repr__(self) -> str:
        return f"<velkor.Picture {self.mode} {self.width}x{self.height}>"

    def __reduce__(self) -> Any:
        raise TypeError("a velkor.Picture can't be pickled: pickle numpy.asarray(picture) or picture.tobytes()")

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle:
            self._handle = None
            _L.velkor_picture_free(handle)


_picture_classes: Dict[Tuple[Any, int, int, int], Any] = {}


def _picture_class(sample: Any, height: int, width: int, channels: int) -> Any:
    """The Picture class of a size (a process sees few): the last 64 made
    are kept. Two threads may make the same one; either serves."""
    key = (sample, height, width, channels)
    cls = _picture_classes.get(key)
    if cls is None:
        if len(_picture_classes) >= 64:
            _picture_classes.clear()
        array = ((sample * channels) * width) * height
        cls = type("Picture", (Picture, array), {"__module__": "velkor", "__qualname__": "Picture"})
        _picture_classes[key] = cls
    return cls


def _make_picture(handle: Any) -> Picture:
    try:
        fmt = _L.velkor_picture_format(handle)
        mode = _MODE_OF_FORMAT[fmt]
        _, sample, channels = _MODES[mode]
        width, height = _L.velkor_picture_width(handle), _L.velkor_picture_height(handle)
        stride = _L.velkor_picture_stride(handle)
        if stride != width * channels * ctypes.sizeof(sample):
            raise _errors.make(_errors.InvalidArgumentError.code,
                               f"The picture's rows are {stride} bytes apart, not packed: this package is older "
                               "than the library")
        cls = _picture_class(sample, height, width, channels)
        picture: Picture = cls.from_address(_L.velkor_picture_data(handle))
    except BaseException:
        _L.velkor_picture_free(handle)
        raise
    picture._handle = handle
    picture._size = (width, height)
    picture._mode = mode
    picture._report = _report(_L.velkor_picture_report(handle))
    return picture


def _take_buffer(buffer: Any) -> bytes:
    try:
        return ctypes.string_at(_L.velkor_buffer_data(buffer), _L.velkor_buffer_size(buffer))
    finally:
        _L.velkor_buffer_free(buffer)


# ---------------------------------------------------------------- options


def _check_int(value: Any, what: str, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{what} must be from {low} to {high}, not {value}")
    return value


def _check_threads(threads: Any) -> int:
    return _check_int(threads, "threads", 0, 1024)


def _pool_for(threads: int) -> Tuple[Any, bool]:
    """The pool a call runs on: the shared one (threads 0), else one of its
    own (returned with True, freed by _pool_done)."""
    if threads == 0:
        return _shared_pool.acquire(), False
    pool = _lib.PoolP()
    _check(_L.velkor_pool_create(threads, byref(pool)))
    return pool, True


def _pool_done(pool: Any, own: bool) -> None:
    if own:
        _L.velkor_pool_free(pool)
    else:
        _shared_pool.release()


if TYPE_CHECKING:
    ItemArg = Union[int, ImageInfo, None]
    Region = Optional[Sequence[int]]

_UINT32 = 0xFFFFFFFF


def _item_id(item: ItemArg) -> int:
    if item is None:
        return 0
    if isinstance(item, ImageInfo):
        return item.item
    return _check_int(item, "item", 1, _UINT32)


if TYPE_CHECKING:
    Fit = Union[int, Tuple[Optional[int], Optional[int]], None]


def _fit(fit: Fit) -> Tuple[int, int]:
    if fit is None:
        return 0, 0
    if isinstance(fit, int) and not isinstance(fit, bool):
        side = _check_int(fit, "fit", 1, _UINT32)
        return side, side
    if isinstance(fit, (str, bytes)) or not isinstance(fit, Sequence) or len(fit) != 2:
        raise TypeError("fit must be an int (a square box) or (width, height), either None for no bound")
    pair: Tuple[Optional[int], Optional[int]] = fit
    first, second = pair
    width = 0 if first is None else _check_int(first, "fit width", 1, _UINT32)
    height = 0 if second is None else _check_int(second, "fit height", 1, _UINT32)
    if width == 0 and height == 0:
        raise ValueError("fit must bound the width or the height")
    return width, height


if TYPE_CHECKING:
    TrackArg = Union[int, TrackInfo, None]


def _track_id(track: TrackArg) -> int:
    if track is None:
        return 0
    if isinstance(track, TrackInfo):
        return track.track
    return _check_int(track, "track", 1, _UINT32)


def _decode_options(*, item: ItemArg, region: Region, threads: int, chroma: str, no_transform: bool,
                    no_alpha: bool, strict: bool, hdr: bool, headroom: Optional[float], fit: Fit,
                    no_embedded_thumbnail: bool, max_pixels: Optional[int], frame: Optional[int] = None,
                    track: TrackArg = None) -> _lib.velkor_decode_options:
    options = _lib.velkor_decode_options()
    _L.velkor_decode_options_init(byref(options))
    options.item_id = _item_id(item)
    options.threads = _check_threads(threads)
    if region is not None:
        if isinstance(region, (str, bytes)) or not isinstance(region, Sequence) or len(region) != 4:
            raise TypeError("region must be a sequence (x, y, width, height)")
        x, y, w, h = (_check_int(v, name, 0, _UINT32) for v, name in zip(region, ("x", "y", "width", "height")))
        if w == 0 or h == 0:
            raise ValueError("region's width and height must be at least 1")
        options.has_region = 1
        options.region_x, options.region_y, options.region_width, options.region_height = x, y, w, h
    options.chroma = _value(_lib.NAMES_CHROMA_UPSAMPLING, chroma, "chroma", ("nearest", "bilinear", "bicubic"))
    options.no_transform = int(bool(no_transform))
    options.no_alpha = int(bool(no_alpha))
    options.strict = int(bool(strict))
    options.hdr = int(bool(hdr))
    if headroom is not None:
        if isinstance(headroom, bool) or not isinstance(headroom, (int, float)):
            raise TypeError(f"headroom must be a number of stops, not {type(headroom).__name__}")
        options.has_headroom = 1
        options.headroom = float(headroom)
    options.fit_width, options.fit_height = _fit(fit)
    options.no_embedded_thumbnail = int(bool(no_embedded_thumbnail))
    if frame is not None:
        options.has_frame = 1
        options.frame = _check_int(frame, "frame", 0, _UINT32)
    options.track_id = _track_id(track)
    if max_pixels is not None:
        options.max_pixels = _check_int(max_pixels, "max_pixels", 1, 2**64 - 1)
    return options


_FILE_FORMATS = {"PNG": "png", "JPEG": "jpeg", "JPG": "jpeg", "Y4M": "y4m"}
_SUFFIXES = {".png": "PNG", ".jpg": "JPEG", ".jpeg": "JPEG", ".y4m": "Y4M"}


def _encode_options(format: str, *, quality: int, png_level: int, png16: str, jpeg444: bool, metadata: bool,
                    chroma: str, keep_gain_map: bool, png_bit_depth: Optional[int]) -> _lib.velkor_encode_options:
    if not isinstance(format, str):
        raise TypeError(f"format must be a str, not {type(format).__name__}")
    name = _FILE_FORMATS.get(format.upper())
    if name is None:
        raise ValueError(f"format must be 'JPEG', 'PNG' or 'Y4M', not {format!r}")
    options = _lib.velkor_encode_options()
    _L.velkor_encode_options_init(byref(options))
    options.format = _value(_lib.NAMES_FILE_FORMAT, name, "format", ("png", "jpeg", "y4m"))
    options.quality = _check_int(quality, "quality", 1, 100)
    options.png_level = _check_int(png_level, "png_level", 0, 9)
    options.png16 = _value(_lib.NAMES_PNG16, png16, "png16", ("scale", "shift"))
    options.jpeg444 = int(bool(jpeg444))
    options.metadata = int(bool(metadata))
    options.chroma = _value(_lib.NAMES_CHROMA_UPSAMPLING, chroma, "chroma", ("nearest", "bilinear", "bicubic"))
    options.no_gain_map = int(not keep_gain_map)
    if png_bit_depth is not None:
        if _check_int(png_bit_depth, "png_bit_depth", 8, 16) not in (8, 16):
            raise ValueError(f"png_bit_depth must be 8 or 16, not {png_bit_depth}")
        options.png_bit_depth = png_bit_depth
    return options


# ---------------------------------------------------------------- photos

if TYPE_CHECKING:
    Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, IO[bytes]]


class Photo(_InUse):
    """An open HEIF file. Any number of threads may use one photo at once.
    close() (or leaving a `with` block) lets it go once the calls running
    on it have returned; pictures outlive it."""

    def __init__(self, handle: Any, data: Optional[bytes], max_pixels: Optional[int]) -> None:
        super().__init__("photo")
        self._handle = handle
        self._data = data  # the bytes the library borrows, until it is closed
        self._max_pixels = max_pixels
        try:
            self._images = self._read_images()
            self._tracks = self._read_tracks()
        except BaseException:
            self.close()
            raise

    def _handle_for_use(self) -> Any:
        return self._handle

    def _free(self) -> None:
        handle, self._handle = self._handle, None
        if handle:
            _L.velkor_photo_close(handle)
        self._data = None

    def close(self) -> None:
        self._close()

    @property
    def closed(self) -> bool:
        return self._closing

    def __enter__(self) -> "Photo":
        return self

    def __exit__(self, *_: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_lock", None) is not None:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self._closing else f"{len(self._images)} images"
        return f"<velkor.Photo {state}>"

    # -- the images

    def _read_images(self) -> Tuple[ImageInfo, ...]:
        images: List[ImageInfo] = []
        handle = self._handle
        for index in range(_L.velkor_photo_image_count(handle)):
            raw = _lib.velkor_image_info(size=ctypes.sizeof(_lib.velkor_image_info))
            _check(_L.velkor_photo_image_info(handle, index, byref(raw)))
            gain_map = None
            if raw.gain_map_kind:
                g = _lib.velkor_gain_map(size=ctypes.sizeof(_lib.velkor_gain_map))
                _check(_L.velkor_photo_gain_map(handle, raw.item_id, byref(g)))
                gain_map = _gain_map(g)
            images.append(ImageInfo(
                item=raw.item_id, role=_name(_lib.NAMES_IMAGE_ROLE, raw.role), width=raw.width, height=raw.height,
                has_alpha=bool(raw.has_alpha), bit_depth=raw.bit_depth, primary=bool(raw.primary),
                item_type=_lib.string(raw.item_type), codec=_optional(raw.codec),
                master_item=raw.master_item_id or None,
                auxiliary_kind=_name(_lib.NAMES_AUXILIARY_KIND, raw.auxiliary_kind),
                auxiliary_type=_optional(raw.auxiliary_type), premultiplied_alpha=bool(raw.premultiplied_alpha),
                chroma=_name(_lib.NAMES_CHROMA, raw.chroma), decodable=bool(raw.decodable),
                not_decodable_reason=_optional(raw.not_decodable_reason),
                colour=Colour(raw.colour_primaries, raw.transfer_characteristics, raw.matrix_coefficients,
                              bool(raw.full_range)),
                gain_map=gain_map))
        return tuple(images)

    def _read_tracks(self) -> Tuple[TrackInfo, ...]:
        if not _L.has("velkor_photo_track_count"):  # a library without image sequences
            return ()
        tracks: List[TrackInfo] = []
        for index in range(_L.velkor_photo_track_count(self._handle)):
            raw = _lib.velkor_track_info(size=ctypes.sizeof(_lib.velkor_track_info))
            _check(_L.velkor_photo_track_info(self._handle, index, byref(raw)))
            tracks.append(TrackInfo(
                track=raw.track_id, handler=_lib.string(raw.handler), codec=_lib.string(raw.codec),
                width=raw.width, height=raw.height, frame_count=raw.frame_count, timescale=raw.timescale,
                duration=raw.duration, rate=(raw.rate_num, raw.rate_den), bit_depth=raw.bit_depth,
                chroma=_name(_lib.NAMES_CHROMA, raw.chroma), default=bool(raw.is_default),
                decodable=bool(raw.decodable), not_decodable_reason=_optional(raw.not_decodable_reason)))
        return tuple(tracks)

    @property
    def tracks(self) -> List[TrackInfo]:
        """The file's tracks in file order (image sequences and videos)."""
        return list(self._tracks)

    @property
    def images(self) -> List[ImageInfo]:
        """Every image: the top-level ones first (the primary among them),
        then thumbnails and auxiliary images."""
        return list(self._images)

    @property
    def primary(self) -> Optional[ImageInfo]:
        """The image a viewer shows (None for a file of image sequences only)."""
        return next((image for image in self._images if image.primary), None)

    def metadata(self, kind: str, item: ItemArg = None) -> Optional[bytes]:
        """An image's "exif" (the TIFF data, from its header on), "xmp" or
        "icc" (the profile of its colour description); None when it has
        none. item None: the primary image."""
        value = _value(_lib.NAMES_METADATA_KIND, kind, "kind", ("exif", "xmp", "icc"))
        item_id = _item_id(item)
        handle = self._enter()
        try:
            data, size = _lib.BytesP(), ctypes.c_size_t()
            _check(_L.velkor_photo_metadata(handle, item_id, value, byref(data), byref(size)))
            return ctypes.string_at(data, size.value) if data and size.value else None
        finally:
            self._leave()

    @property
    def exif(self) -> Optional[bytes]:
        """The primary image's Exif data (TIFF header first), or None."""
        return self.metadata("exif")

    @property
    def xmp(self) -> Optional[bytes]:
        return self.metadata("xmp")

    @property
    def icc(self) -> Optional[bytes]:
        return self.metadata("icc")

    # -- decoding

    def decode(self, mode: str = "RGBA", *, item: ItemArg = None, region: Region = None, threads: int = 0,
               chroma: str = "nearest", no_transform: bool = False, no_alpha: bool = False, strict: bool = False,
               hdr: bool = False, headroom: Optional[float] = None, fit: Fit = None,
               no_embedded_thumbnail: bool = False, frame: Optional[int] = None,
               track: TrackArg = None) -> Picture:
        """Decodes an image (item None: the primary) as a viewer shows it.

        mode: "RGB", "RGBA" (straight alpha; opaque without an alpha image),
        "RGB16" or "RGBA16". region: (x, y, width, height) of the picture as
        shown. threads: 0 runs on the pool the calls without `threads`
        share (every core), 1 on the calling thread, N on N threads of its
        own. chroma: "nearest", "bilinear" or "bicubic" upsampling of
        subsampled chroma. no_transform: as reconstructed, without rotation,
        mirroring and clean aperture. no_alpha: without the alpha image.
        strict: damage the decoder concealed is a BadFileError. hdr (16-bit
        modes): the HDR rendition in BT.2100 PQ, the gain map applied for a
        display of `headroom` stops (default: the file's own). fit: the
        picture (or its region) scaled down to the largest size of its
        aspect inside a box, never up: an int N for N x N, or (width,
        height) with None for no bound on that side; the file's thumbnail
        stands in where it is as large and of the picture's aspect, unless
        no_embedded_thumbnail (Picture.report.thumbnail_item names it).
        frame: that frame (from 0, in the order shown) of a track (track
        None: the default one; see `tracks`) in place of an image item, as
        is the first frame of a file without image items."""
        format = _mode_format(mode)
        options = _decode_options(item=item, region=region, threads=threads, chroma=chroma,
                                  no_transform=no_transform, no_alpha=no_alpha, strict=strict, hdr=hdr,
                                  headroom=headroom, fit=fit, no_embedded_thumbnail=no_embedded_thumbnail,
                                  max_pixels=self._max_pixels, frame=frame, track=track)
        out = _lib.PictureP()
        _check(self._run(options, lambda handle: _L.velkor_photo_decode(handle, format, byref(options), byref(out))))
        return _make_picture(out)

    def frames(self, mode: str = "RGBA", *, track: TrackArg = None, first: int = 0, count: Optional[int] = None,
               region: Region = None, threads: int = 0, chroma: str = "nearest", strict: bool = False,
               fit: Fit = None) -> Iterator[Picture]:
        """The frames [first, first + count) of a track (None: the default
        one; count None: to its end) decoded in one pass, one after
        another as they are shown: much less work than a decode(frame=)
        each. A frame that cannot be decoded raises its error where it
        comes. Stopping early stops the decode."""
        format = _mode_format(mode)
        options = _decode_options(item=None, region=region, threads=threads, chroma=chroma, no_transform=False,
                                  no_alpha=False, strict=strict, hdr=False, headroom=None, fit=fit,
                                  no_embedded_thumbnail=False, max_pixels=self._max_pixels, track=track)
        _check_int(first, "first", 0, _UINT32)
        if count is None:
            wanted = options.track_id
            chosen = [t for t in self._tracks if (t.track == wanted if wanted else t.default)]
            if not chosen:
                raise ValueError("the photo has no such track" if wanted else "the photo has no image sequence")
            count = max(0, chosen[0].frame_count - first)
        _check_int(count, "count", 0, _UINT32)
        return _frames(self, format, first, count, options)

    def _run(self, options: _lib.velkor_decode_options, call: Callable[[Any], Any]) -> Any:
        """call(handle) while the photo is open, on the shared pool where the
        options give no threads."""
        shared = options.threads == 0
        handle = self._enter()
        try:
            if shared:
                options.pool = _shared_pool.acquire()
            try:
                return call(handle)
            finally:
                if shared:
                    _shared_pool.release()
        finally:
            self._leave()

    # -- encoding

    def _encode_call(self, call: Callable[..., Any], format: str, decode: Dict[str, Any],
                     encode: Dict[str, Any], *args: Any) -> Any:
        options = _decode_options(max_pixels=self._max_pixels, **decode)
        encode_options = _encode_options(format, **encode)
        return self._run(options, lambda handle: call(handle, byref(options), byref(encode_options), *args))

    def encode(self, format: str = "JPEG", *, quality: int = 90, item: ItemArg = None, region: Region = None,
               threads: int = 0, chroma: str = "nearest", png_level: int = 6, png16: str = "scale",
               jpeg444: bool = False, metadata: bool = True, keep_gain_map: bool = True,
               png_bit_depth: Optional[int] = None, no_transform: bool = False, no_alpha: bool = False, strict: bool = False, hdr: bool = False,
               headroom: Optional[float] = None, fit: Fit = None, no_embedded_thumbnail: bool = False,
               frame: Optional[int] = None, track: TrackArg = None) -> bytes:
        """An image as a "JPEG", "PNG" or "Y4M" file's bytes: those that
        `velkor decode` writes with the same options.

        quality: JPEG, 1 to 100. png_level: 0 (stored) to 9 (smallest).
        png16: "scale" (white 65535) or "shift" (as heif-convert) for samples
        of 9 to 15 bits. jpeg444: JPEG chroma not subsampled. metadata: the
        file's Exif (orientation 1 when turned as shown), XMP and ICC
        profile into the output. keep_gain_map: a JPEG of an image with an
        HDR gain map keeps it (Ultra HDR / ISO 21496-1); False writes the
        SDR picture alone; a Y4M of a track without `frame` holds every
        frame at the track's rate. png_bit_depth: 8 or 16 bits a sample (default:
        16 where the source or its alpha has more than 8, else 8). hdr
        (PNG): the HDR rendition as a 16-bit PQ PNG.
        The other options are decode()'s."""
        decode = dict(item=item, region=region, threads=threads, chroma="nearest", no_transform=no_transform,
                      no_alpha=no_alpha, strict=strict, hdr=hdr, headroom=headroom, fit=fit,
                      no_embedded_thumbnail=no_embedded_thumbnail, frame=frame, track=track)
        encode = dict(quality=quality, png_level=png_level, png16=png16, jpeg444=jpeg444, metadata=metadata,
                      chroma=chroma, keep_gain_map=keep_gain_map, png_bit_depth=png_bit_depth)
        out = _lib.BufferP()
        _check(self._encode_call(_L.velkor_photo_encode, format, decode, encode, byref(out)))
        return _take_buffer(out)

    def save(self, path: Union[str, "os.PathLike[str]", "os.PathLike[bytes]"], format: Optional[str] = None,
             **options: Any) -> Report:
        """encode() to a file, written under a temporary name beside it and
        renamed when complete (a failure leaves what was at the path). The
        format is that of the path's suffix (.png, .jpg, .jpeg, .y4m) unless
        given. Returns the decode's report."""
        if not isinstance(path, (str, bytes, os.PathLike)):
            raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
        encoded_path = _path(path)
        if format is None:
            suffix = os.path.splitext(os.fsdecode(path))[1].lower()
            format = _SUFFIXES.get(suffix)
            if format is None:
                raise ValueError(f"no format for the suffix {suffix!r}: give format='PNG', 'JPEG' or 'Y4M'")
        unknown = set(options) - _SAVE_OPTIONS
        if unknown:
            raise TypeError(f"save() got unexpected keyword arguments: {', '.join(sorted(unknown))}")
        decode = {k: options.get(k, _DECODE_DEFAULTS[k]) for k in _DECODE_DEFAULTS}
        decode["chroma"] = "nearest"
        encode = {k: options.get(k, _ENCODE_DEFAULTS[k]) for k in _ENCODE_DEFAULTS}
        report = _lib.ReportP()
        _check(self._encode_call(_L.velkor_photo_encode_file_report, format, decode, encode, encoded_path,
                                 byref(report)))
        try:
            return _report(report)
        finally:
            _L.velkor_report_free(report)


def _path(path: Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes]) -> bytes:
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte in the path")  # as open() says
    return encoded


def _mode_format(mode: str) -> int:
    if not isinstance(mode, str):
        raise TypeError(f"mode must be a str, not {type(mode).__name__}")
    if mode not in _MODES:
        raise ValueError(f"mode must be one of {', '.join(map(repr, _MODES))}, not {mode!r}")
    return _MODES[mode][0]


_END = object()


def _frames(photo: Photo, format: int, first: int, count: int,
            options: _lib.velkor_decode_options) -> Iterator[Picture]:
    """velkor_photo_decode_frames on a thread of its own, its frames handed
    over through a queue of two: the frames in flight stay few."""
    import queue
    import threading

    handed: "queue.Queue[Any]" = queue.Queue(maxsize=2)
    stop = threading.Event()

    def hand(item: Any) -> None:
        while not stop.is_set():
            try:
                handed.put(item, timeout=0.1)
                return
            except queue.Full:
                continue

    def receive(_user: Any, frame: int, picture: Any, error: Any) -> int:
        if stop.is_set():
            if picture:
                _L.velkor_picture_free(picture)
            return 1
        try:
            hand(_make_picture(picture) if picture else _errors.describe(_L, error))
        except BaseException as failed:  # the library's thread cannot take it
            hand(failed)
        return 1 if stop.is_set() else 0

    callback = _lib.FrameCallback(receive)

    def run() -> None:
        outcome: Any = None
        try:
            error = photo._run(options, lambda handle: _L.velkor_photo_decode_frames(
                handle, format, first, count, byref(options), callback, None))
            try:
                _check(error)
            except _errors.IoError:
                if not stop.is_set():
                    raise
        except BaseException as failed:
            outcome = failed
        hand((_END, outcome))

    thread = threading.Thread(target=run, name="velkor frames", daemon=True)
    thread.start()
    try:
        while True:
            item = handed.get()
            if isinstance(item, tuple) and item[0] is _END:
                if item[1] is not None:
                    raise item[1]
                return
            if isinstance(item, BaseException):
                raise item
            yield item
    finally:
        stop.set()
        thread.join()


_DECODE_DEFAULTS: Dict[str, Any] = dict(item=None, region=None, threads=0, chroma="nearest", no_transform=False,
                                        no_alpha=False, strict=False, hdr=False, headroom=None, fit=None,
                                        no_embedded_thumbnail=False, frame=None, track=None)
_ENCODE_DEFAULTS: Dict[str, Any] = dict(quality=90, png_level=6, png16="scale", jpeg444=False, metadata=True,
                                        chroma="nearest", keep_gain_map=True, png_bit_depth=None)
_SAVE_OPTIONS = set(_DECODE_DEFAULTS) | set(_ENCODE_DEFAULTS)


def open(source: Source, *, max_pixels: Optional[int] = None) -> Photo:  # noqa: A001 (as open() of files)
    """Opens a HEIF file: a path (str or os.PathLike), its bytes (bytes,
    bytearray, memoryview or any buffer) or a binary file object (read to
    its end). max_pixels: decodes of pictures of more samples are refused
    before any allocation (default 2^28)."""
    if max_pixels is not None:
        _check_int(max_pixels, "max_pixels", 1, 2**64 - 1)
    handle = _lib.PhotoP()
    data: Optional[bytes] = None
    if isinstance(source, (str, os.PathLike)):
        _check(_L.velkor_photo_open_file(_path(source), byref(handle)))
        return Photo(handle, None, max_pixels)
    if not isinstance(source, bytes):
        try:
            view = memoryview(source)  # type: ignore[arg-type]
        except TypeError:
            if not hasattr(source, "read"):
                raise TypeError("open() takes a path, bytes, a buffer or a binary file, not "
                                f"{type(source).__name__}") from None
            source = source.read()  # type: ignore[union-attr]
            if not isinstance(source, bytes):
                raise TypeError(f"the file object's read() gave {type(source).__name__}, not bytes") from None
        else:
            with view:
                if view.readonly or not view.c_contiguous:
                    source = view.tobytes()
                else:
                    flat = view.cast("B")
                    # The library copies the bytes before this returns.
                    array = (ctypes.c_char * flat.nbytes).from_buffer(flat)
                    try:
                        _check(_L.velkor_photo_open_memory(array, flat.nbytes, byref(handle)))
                    finally:
                        del array
                        flat.release()
                    return Photo(handle, None, max_pixels)
    # Borrowed, not copied: bytes do not change, and the photo keeps them.
    data = source
    _check(_L.velkor_photo_open_borrowed(data, len(data), _lib.NO_RELEASE_CALLBACK, None, byref(handle)))
    return Photo(handle, data, max_pixels)

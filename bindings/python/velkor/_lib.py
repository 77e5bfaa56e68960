"""The C API of the Velkor photo library (velkor/photo.h) through ctypes.

Every structure is the header's, field for field, in its order (a test
compares the offsets with the C compiler's). The library accepts a
structure of any size from an older or newer header: a shorter one leaves
the fields it lacks at their defaults. Functions that an older library
lacks are looked up when first used, so that the rest still works.
"""

from __future__ import annotations

import ctypes
import os
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_double, c_int32, c_size_t, c_uint8,
                    c_uint32, c_uint64, c_void_p)

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Optional



class velkor_error(Structure):
    pass


class velkor_photo(Structure):
    pass


class velkor_picture(Structure):
    pass


class velkor_buffer(Structure):
    pass


class velkor_report(Structure):
    pass


class velkor_pool(Structure):
    pass


ErrorP = POINTER(velkor_error)
PhotoP = POINTER(velkor_photo)
PictureP = POINTER(velkor_picture)
BufferP = POINTER(velkor_buffer)
ReportP = POINTER(velkor_report)
PoolP = POINTER(velkor_pool)
BytesP = POINTER(c_uint8)


class velkor_image_info(Structure):
    _fields_ = [
        ("size", c_size_t),
        ("item_id", c_uint32),
        ("master_item_id", c_uint32),
        ("item_type", c_char * 8),
        ("role", c_int32),
        ("primary", c_int32),
        ("width", c_uint32),
        ("height", c_uint32),
        ("auxiliary_kind", c_int32),
        ("has_alpha", c_int32),
        ("premultiplied_alpha", c_int32),
        ("bit_depth", c_int32),
        ("chroma", c_int32),
        ("decodable", c_int32),
        ("colour_primaries", c_int32),
        ("transfer_characteristics", c_int32),
        ("matrix_coefficients", c_int32),
        ("full_range", c_int32),
        ("auxiliary_type", c_char_p),
        ("not_decodable_reason", c_char_p),
        ("gain_map_kind", c_int32),
        ("gain_map_item_id", c_uint32),
        ("gain_map_headroom", c_double),
        ("codec", c_char * 8),
    ]


class velkor_gain_map(Structure):
    _fields_ = [
        ("size", c_size_t),
        ("kind", c_int32),
        ("item_id", c_uint32),
        ("tmap_item_id", c_uint32),
        ("width", c_uint32),
        ("height", c_uint32),
        ("usable", c_int32),
        ("headroom", c_double),
        ("has_maker_note_33", c_int32),
        ("has_maker_note_48", c_int32),
        ("maker_note_33", c_double),
        ("maker_note_48", c_double),
        ("minimum_version", c_int32),
        ("writer_version", c_int32),
        ("multi_channel", c_int32),
        ("use_base_colour_space", c_int32),
        ("backward_direction", c_int32),
        ("reserved", c_int32),
        ("base_hdr_headroom", c_double),
        ("alternate_hdr_headroom", c_double),
        ("gain_map_min", c_double * 3),
        ("gain_map_max", c_double * 3),
        ("gamma", c_double * 3),
        ("base_offset", c_double * 3),
        ("alternate_offset", c_double * 3),
        ("apple_version", c_char_p),
        ("problem", c_char_p),
    ]


class velkor_decode_options(Structure):
    _fields_ = [
        ("size", c_size_t),
        ("pool", PoolP),
        ("max_pixels", c_uint64),
        ("item_id", c_uint32),
        ("threads", c_uint32),
        ("has_region", c_int32),
        ("region_x", c_uint32),
        ("region_y", c_uint32),
        ("region_width", c_uint32),
        ("region_height", c_uint32),
        ("chroma", c_int32),
        ("no_transform", c_int32),
        ("no_alpha", c_int32),
        ("strict", c_int32),
        ("trim_memory", c_int32),
        ("hdr", c_int32),
        ("has_headroom", c_int32),
        ("headroom", c_double),
        ("fit_width", c_uint32),
        ("fit_height", c_uint32),
        ("no_embedded_thumbnail", c_int32),
        ("has_frame", c_int32),
        ("frame", c_uint32),
        ("track_id", c_uint32),
    ]


class velkor_encode_options(Structure):
    _fields_ = [
        ("size", c_size_t),
        ("format", c_int32),
        ("quality", c_int32),
        ("png_level", c_int32),
        ("png16", c_int32),
        ("jpeg444", c_int32),
        ("metadata", c_int32),
        ("chroma", c_int32),
        ("no_gain_map", c_int32),
        ("png_bit_depth", c_int32),
        ("reserved", c_int32),
    ]


class velkor_track_info(Structure):
    _fields_ = [
        ("size", c_size_t),
        ("track_id", c_uint32),
        ("handler", c_char * 8),
        ("codec", c_char * 8),
        ("width", c_uint32),
        ("height", c_uint32),
        ("frame_count", c_uint32),
        ("timescale", c_uint32),
        ("duration", c_uint64),
        ("rate_num", c_uint64),
        ("rate_den", c_uint64),
        ("bit_depth", c_int32),
        ("chroma", c_int32),
        ("is_default", c_int32),
        ("decodable", c_int32),
        ("not_decodable_reason", c_char_p),
    ]


class velkor_colour(Structure):
    _fields_ = [
        ("size", c_size_t),
        ("colour_primaries", c_int32),
        ("transfer_characteristics", c_int32),
        ("matrix_coefficients", c_int32),
        ("full_range", c_int32),
        ("icc", BytesP),
        ("icc_size", c_size_t),
    ]


STRUCTURES = (velkor_image_info, velkor_gain_map, velkor_decode_options, velkor_encode_options, velkor_track_info,
              velkor_colour)

LogCallback = CFUNCTYPE(None, c_void_p, c_int32, c_char_p)
ReleaseCallback = CFUNCTYPE(None, c_void_p)
WriteCallback = CFUNCTYPE(c_int32, c_void_p, BytesP, c_size_t)
FrameCallback = CFUNCTYPE(c_int32, c_void_p, c_uint32, PictureP, ErrorP)
# The NULL of each (ctypes takes no None for a function pointer).
NO_LOG_CALLBACK = ctypes.cast(0, LogCallback)
NO_RELEASE_CALLBACK = ctypes.cast(0, ReleaseCallback)

# name: (result type, argument types). Results of velkor_error* are
# checked by the callers (velkor._check).
_FUNCTIONS = {
    "velkor_error_message": (c_char_p, [ErrorP]),
    "velkor_error_get_code": (c_int32, [ErrorP]),
    "velkor_error_log": (c_char_p, [ErrorP]),
    "velkor_error_free": (None, [ErrorP]),
    "velkor_version": (c_char_p, []),
    "velkor_available_cores": (c_uint32, []),
    "velkor_load_decoders": (ErrorP, []),
    "velkor_set_log_callback": (None, [LogCallback, c_void_p]),
    "velkor_name": (c_char_p, [c_int32, c_int32]),
    "velkor_name_value": (c_int32, [c_int32, c_char_p]),
    "velkor_pool_create": (ErrorP, [c_uint32, POINTER(PoolP)]),
    "velkor_pool_threads": (c_uint32, [PoolP]),
    "velkor_pool_free": (None, [PoolP]),
    "velkor_photo_open_file": (ErrorP, [c_char_p, POINTER(PhotoP)]),
    "velkor_photo_open_memory": (ErrorP, [c_void_p, c_size_t, POINTER(PhotoP)]),
    "velkor_photo_open_borrowed": (ErrorP, [c_void_p, c_size_t, ReleaseCallback, c_void_p, POINTER(PhotoP)]),
    "velkor_photo_close": (None, [PhotoP]),
    "velkor_photo_primary_item": (c_uint32, [PhotoP]),
    "velkor_photo_image_count": (c_size_t, [PhotoP]),
    "velkor_photo_image_info": (ErrorP, [PhotoP, c_size_t, POINTER(velkor_image_info)]),
    "velkor_photo_gain_map": (ErrorP, [PhotoP, c_uint32, POINTER(velkor_gain_map)]),
    "velkor_photo_metadata": (ErrorP, [PhotoP, c_uint32, c_int32, POINTER(BytesP), POINTER(c_size_t)]),
    "velkor_decode_options_init": (None, [POINTER(velkor_decode_options)]),
    "velkor_encode_options_init": (None, [POINTER(velkor_encode_options)]),
    "velkor_photo_track_count": (c_size_t, [PhotoP]),
    "velkor_photo_track_info": (ErrorP, [PhotoP, c_size_t, POINTER(velkor_track_info)]),
    "velkor_photo_decode_frames": (ErrorP, [PhotoP, c_int32, c_uint32, c_uint32, POINTER(velkor_decode_options),
                                            FrameCallback, c_void_p]),
    "velkor_photo_decode": (ErrorP, [PhotoP, c_int32, POINTER(velkor_decode_options), POINTER(PictureP)]),
    "velkor_picture_format": (c_int32, [PictureP]),
    "velkor_picture_width": (c_uint32, [PictureP]),
    "velkor_picture_height": (c_uint32, [PictureP]),
    "velkor_picture_bit_depth": (c_int32, [PictureP]),
    "velkor_picture_stride": (c_size_t, [PictureP]),
    "velkor_picture_data": (c_void_p, [PictureP]),
    "velkor_picture_has_alpha": (c_int32, [PictureP]),
    "velkor_picture_colour": (ErrorP, [PictureP, POINTER(velkor_colour)]),
    "velkor_picture_damaged": (c_int32, [PictureP]),
    "velkor_picture_report": (ReportP, [PictureP]),
    "velkor_picture_free": (None, [PictureP]),
    "velkor_picture_encode": (ErrorP, [PictureP, POINTER(velkor_encode_options), PoolP, POINTER(BufferP)]),
    "velkor_report_item": (c_uint32, [ReportP]),
    "velkor_report_width": (c_uint32, [ReportP]),
    "velkor_report_height": (c_uint32, [ReportP]),
    "velkor_report_thumbnail_item": (c_uint32, [ReportP]),
    "velkor_report_damaged": (c_int32, [ReportP]),
    "velkor_report_track": (c_uint32, [ReportP]),
    "velkor_report_frame": (c_uint32, [ReportP]),
    "velkor_report_frame_count": (c_uint32, [ReportP]),
    "velkor_report_warning_count": (c_size_t, [ReportP]),
    "velkor_report_warning": (c_char_p, [ReportP, c_size_t]),
    "velkor_report_free": (None, [ReportP]),
    "velkor_photo_encode": (ErrorP, [PhotoP, POINTER(velkor_decode_options), POINTER(velkor_encode_options),
                                     POINTER(BufferP)]),
    "velkor_photo_encode_file_report": (ErrorP, [PhotoP, POINTER(velkor_decode_options),
                                                 POINTER(velkor_encode_options), c_char_p, POINTER(ReportP)]),
    "velkor_buffer_data": (c_void_p, [BufferP]),
    "velkor_buffer_size": (c_size_t, [BufferP]),
    "velkor_buffer_report": (ReportP, [BufferP]),
    "velkor_buffer_free": (None, [BufferP]),
}

# Names tables (velkor_names).
NAMES_ERROR_CODE = 0
NAMES_IMAGE_ROLE = 1
NAMES_AUXILIARY_KIND = 2
NAMES_CHROMA = 3
NAMES_PIXEL_FORMAT = 4
NAMES_CHROMA_UPSAMPLING = 5
NAMES_FILE_FORMAT = 6
NAMES_PNG16 = 7
NAMES_METADATA_KIND = 8
NAMES_LOG_LEVEL = 9
NAMES_GAIN_MAP_KIND = 10


class Library:
    """The loaded library: each function of the table above as an attribute,
    its prototype set when it is first used. One that the library lacks (an
    older library) raises AttributeError naming it where it is used."""

    def __init__(self, path: str, found_by: str) -> None:
        self.path = path
        self.found_by = found_by
        self._dll = ctypes.CDLL(path)

    def __getattr__(self, name: str) -> Any:
        # Only reached for what is not yet an attribute: a function's first
        # use. Two threads may both get here; each sets the same prototype.
        prototype = _FUNCTIONS.get(name)
        if prototype is None:
            raise AttributeError(name)
        try:
            function = getattr(self._dll, name)
        except AttributeError:
            raise AttributeError(f"{self.path} has no {name}: the Velkor photo library is older than this "
                                 "package") from None
        function.restype, function.argtypes = prototype
        setattr(self, name, function)
        return function

    def has(self, name: str) -> bool:
        try:
            getattr(self, name)
        except AttributeError:
            return False
        return True


def _configured() -> Optional[str]:
    try:
        from . import _config  # type: ignore[attr-defined]  # written by setup.py at install time
    except ImportError:
        return None
    return getattr(_config, "LIBRARY", None)


def load() -> Library:
    named = os.environ.get("VELKOR_PHOTO_LIBRARY")
    if named:
        return Library(named, "VELKOR_PHOTO_LIBRARY")
    configured = _configured()
    if configured:
        return Library(configured, "recorded at install")
    # Imported from the source folder (bindings/python) without installing.
    from pathlib import Path

    from . import _locate

    checkout = _locate.checkout_of(Path(__file__).resolve().parent.parent)
    try:
        path, how = _locate.locate(checkout)
        return Library(str(path), how)
    except _locate.NotFound as not_found:
        try:
            return Library(_locate.SONAME, "the dynamic linker's search path")
        except OSError:
            raise ImportError(str(not_found)) from None


def string(value: Optional[bytes]) -> str:
    return value.decode("utf-8", "replace") if value else ""


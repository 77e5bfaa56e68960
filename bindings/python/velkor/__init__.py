"""velkor: HEIF photos (HEIC, AVIF, ...) decoded as a viewer shows them,
into NumPy and Pillow, over the Velkor photo library's C API.

    import velkor
    with velkor.open("IMG_1234.HEIC") as photo:
        picture = photo.decode("RGB")          # numpy.asarray(picture): (h, w, 3) uint8
        jpeg = photo.encode("JPEG", quality=90)

    velkor.register_opener()                   # then PIL.Image.open("IMG_1234.HEIC")

The library works with the GIL released: decodes on many threads run at
once, and those that give no `threads` share one pool of every core.
"""

from ._errors import (BadFileError, DecoderUnavailableError, Error, InvalidArgumentError, IoError, OutOfMemoryError,
                      UnsupportedError)
from ._photo import (AppleGainMap, Colour, GainMap, ImageInfo, IsoGainMap, Photo, Picture, Report, TrackInfo,
                     available_cores,
                     library_found_by, library_path, library_version, load_decoders, open, set_log_handler)
from ._pillow import register_opener

__version__ = "0.1.0"

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ._codes import ErrorCode as ErrorCode
else:
    def __getattr__(name):
        # ErrorCode (an enum.IntEnum) is imported when first asked for: a
        # process that meets no error does without enum.
        if name == "ErrorCode":
            from ._codes import ErrorCode

            globals()["ErrorCode"] = ErrorCode
            return ErrorCode
        raise AttributeError(f"module 'velkor' has no attribute {name!r}")

    def __dir__():
        return sorted(set(globals()) | {"ErrorCode"})

del TYPE_CHECKING

__all__ = [
    "AppleGainMap", "BadFileError", "Colour", "DecoderUnavailableError", "Error", "ErrorCode", "GainMap",
    "ImageInfo", "InvalidArgumentError", "IoError", "IsoGainMap", "OutOfMemoryError", "Photo", "Picture",
    "Report", "TrackInfo", "UnsupportedError", "available_cores", "library_found_by", "library_path", "library_version",
    "load_decoders", "open", "register_opener", "set_log_handler",
]

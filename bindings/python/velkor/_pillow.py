"""The HEIF formats in Pillow: velkor.register_opener(), then
PIL.Image.open("IMG_1234.HEIC")."""

from __future__ import annotations

import math
import struct

from . import _errors, _photo

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Optional, Tuple

# Major brands of the files this opener takes (Pillow shows an opener the
# first 16 bytes: the 'ftyp' box's size, type, major brand and version).
_BRANDS = frozenset({b"heic", b"heix", b"heim", b"heis", b"hevc", b"hevx", b"hevm", b"hevs", b"mif1", b"mif2",
                     b"msf1", b"avif", b"avis", b"avio"})
_EXTENSIONS = [".heic", ".heics", ".heif", ".heifs", ".hif", ".avif", ".avifs"]
FORMAT = "HEIF"


def _accept(prefix: bytes) -> bool:
    return prefix[4:8] == b"ftyp" and prefix[8:12] in _BRANDS


def exif_as_shown(tiff: bytes) -> bytes:
    """The Exif data with its Orientation (tag 0x0112 of IFD 0) set to 1:
    the picture is already turned as the file's rotation and mirroring say,
    so that ImageOps.exif_transpose() must not turn it again (velkor's own
    outputs carry their Exif so). Data it cannot read is kept as it is."""
    if len(tiff) < 8 or tiff[:2] not in (b"II", b"MM"):
        return tiff
    order = "<" if tiff[:2] == b"II" else ">"
    magic, ifd = struct.unpack_from(order + "HI", tiff, 2)
    if magic != 42 or ifd > len(tiff) or len(tiff) - ifd < 2:
        return tiff
    (entries,) = struct.unpack_from(order + "H", tiff, ifd)
    if (len(tiff) - ifd - 2) // 12 < entries:
        return tiff
    for k in range(entries):
        at = ifd + 2 + 12 * k
        tag, kind, count = struct.unpack_from(order + "HHI", tiff, at)
        if tag == 0x0112:
            if kind != 3 or count != 1:  # not one SHORT, as TIFF has it
                return tiff
            edited = bytearray(tiff)
            struct.pack_into(order + "H", edited, at + 8, 1)
            return bytes(edited)
    return tiff


def _set_mode(image: Any, mode: str) -> None:
    # Pillow 10.1 made `mode` a property over `_mode`.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


_plugin_class: Optional[type] = None


def _plugin() -> type:
    global _plugin_class
    if _plugin_class is not None:
        return _plugin_class
    from PIL import Image, ImageFile

    class HeifImageFile(ImageFile.ImageFile):
        """A HEIF file through velkor: its frames are its top-level images
        (the primary first shown), each decoded as a viewer shows it into
        "RGB", or "RGBA" where it has an alpha image; those of a file
        without image items, the frames of its image sequence ("RGB",
        info["duration"] in milliseconds)."""

        format = FORMAT
        format_description = "HEIF image (velkor)"
        _close_exclusive_fp_after_loading = False

        def _open(self) -> None:
            try:
                photo = _photo.open(self.fp.read())
            except _errors.Error as error:
                raise SyntaxError(str(error)) from error
            frames = [image for image in photo.images if image.role == "top-level"]
            track = None
            if not frames:
                track = next((t for t in photo.tracks if t.default and t.decodable and t.frame_count), None)
                if track is None:
                    photo.close()
                    raise SyntaxError("the file holds no image to show")
            self._velkor_photo = photo
            self._velkor_frames: List[_photo.ImageInfo] = frames
            self._velkor_track: Optional[_photo.TrackInfo] = track
            self._velkor_picture: Optional[_photo.Picture] = None
            self.n_frames = track.frame_count if track else len(frames)
            self.is_animated = self.n_frames > 1
            primary = next((k for k, image in enumerate(frames) if image.primary), 0)
            self._velkor_select(primary)

        def _velkor_select(self, frame: int) -> None:
            self._velkor_frame = frame
            track = self._velkor_track
            if track is not None:
                self._velkor_what: Dict[str, Any] = {"track": track.track, "frame": frame}
                self._size = (track.width, track.height)
                _set_mode(self, "RGB")
                self.info = {"duration": 1000.0 / track.frames_per_second if track.frames_per_second else 0.0}
                self.tile: List[Any] = []
                return
            image = self._velkor_frames[frame]
            self._velkor_what = {"item": image.item}
            self._size = (image.width, image.height)
            _set_mode(self, "RGBA" if image.has_alpha else "RGB")
            info: Dict[str, Any] = {"primary": image.primary}
            photo = self._velkor_photo
            exif = photo.metadata("exif", image.item)
            if exif is not None:
                info["exif"] = b"Exif\x00\x00" + exif_as_shown(exif)
            icc = photo.metadata("icc", image.item)
            if icc is not None:
                info["icc_profile"] = icc
            xmp = photo.metadata("xmp", image.item)
            if xmp is not None:
                info["xmp"] = xmp
            self.info = info
            self.tile = []

        def seek(self, frame: int) -> None:
            if not self._seek_check(frame):
                return
            if frame != self._velkor_frame:
                self._velkor_select(frame)
                self._velkor_picture = None
                self.im = None

        def tell(self) -> int:
            return self._velkor_frame

        def draft(self, mode: Optional[str],
                  size: Optional[Tuple[int, int]]) -> Optional[Tuple[str, Tuple[int, int, int, int]]]:
            """Decodes the picture scaled down to the smallest size of its
            aspect that covers `size` (what Image.thumbnail() asks before it
            resizes), from the file's thumbnail where that is as large and
            of the same aspect. Only before load(), and only to shrink."""
            if size is None or self._velkor_picture is not None:
                return None
            width, height = self.size
            size = (math.ceil(size[0]), math.ceil(size[1]))  # Image.thumbnail() may ask in floats
            if size[0] >= width or size[1] >= height:
                return None
            # Bound the side that needs the larger scale; the other follows.
            fit = (size[0], None) if size[0] * height >= size[1] * width else (None, size[1])
            self._velkor_load(fit)
            return self.mode, (0, 0) + self.size

        def load(self) -> Any:
            if self._velkor_picture is None:
                self._velkor_load(None)
            return Image.Image.load(self)

        def _velkor_load(self, fit: Optional[Tuple[Optional[int], Optional[int]]]) -> None:
            try:
                picture = self._velkor_photo.decode("RGBA", fit=fit, **self._velkor_what)
            except _errors.Error as error:
                raise OSError(str(error)) from error
            self._size = (picture.width, picture.height)
            # RGBA samples are the layout of Pillow's "RGBA" and, with
            # alpha 255 where the image has none, of its "RGB" (four
            # bytes a pixel): Pillow's image maps the picture, keeping it
            # alive, instead of copying it.
            try:
                core = Image.core.map_buffer(picture, self.size, "raw", 0, (self.mode, 0, 1))
            except (AttributeError, TypeError, ValueError):  # a Pillow without it
                raw = "RGBA" if self.mode == "RGBA" else "RGBX"
                core = Image.frombytes(self.mode, self.size, picture.tobytes(), "raw", raw).im
            self.im = core
            self.readonly = 0  # the picture is this image's alone, and writable
            self._velkor_picture = picture
            if self._exclusive_fp and self.fp:  # everything was read at open
                self.fp.close()
                self.fp = None

    _plugin_class = HeifImageFile
    return HeifImageFile


def register_opener() -> None:
    """Registers the HEIF formats (.heic, .heif, .hif, .avif, ...) with
    Pillow: Image.open() then opens them through velkor. A file that is not
    HEIF is left to Pillow's other openers."""
    from PIL import Image

    plugin = _plugin()
    Image.register_open(FORMAT, plugin, _accept)
    Image.register_mime(FORMAT, "image/heif")
    Image.register_extensions(FORMAT, _EXTENSIONS)

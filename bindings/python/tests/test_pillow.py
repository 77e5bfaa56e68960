"""Pillow's view of HEIF files through velkor.register_opener()."""

from __future__ import annotations

import io

import numpy
import pytest
from conftest import corpus_files, fixture, tool_decode
from PIL import Image, ImageOps, UnidentifiedImageError

import velkor

velkor.register_opener()


def _tool_pixels(source, tmp_path, *args):
    """What `velkor decode` writes to PNG, as Pillow reads that PNG."""
    with Image.open(io.BytesIO(tool_decode(source, ".png", *args, tmp=tmp_path))) as png:
        return png.convert("RGBA" if png.mode in ("RGBA", "LA") else "RGB")


def test_open_and_load_give_velkors_pixels(tmp_path):
    cases = [("grid.heic", "RGB", (1280, 720)), ("multi.heic", "RGB", (96, 128))]
    for name, mode, size in cases:
        with Image.open(fixture(name)) as image:
            assert (image.format, image.mode, image.size) == ("HEIF", mode, size)
            image.load()
            expected = _tool_pixels(fixture(name), tmp_path)
            assert image.tobytes() == expected.tobytes(), name
            assert numpy.array_equal(numpy.asarray(image), numpy.asarray(expected))
            # Pillow's own operations on the loaded image.
            assert image.convert("L").size == size
            assert image.crop((1, 2, 11, 12)).tobytes() == expected.crop((1, 2, 11, 12)).tobytes()


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus_through_pillow(path):
    with velkor.open(path) as photo, Image.open(path) as image:
        primary = photo.primary
        if primary is None:  # an image sequence: its frames
            (width, height), mode = (photo.tracks[0].width, photo.tracks[0].height), "RGB"
        else:
            (width, height), mode = (primary.width, primary.height), "RGBA" if primary.has_alpha else "RGB"
        assert (image.size, image.mode) == ((width, height), mode)
        # The package's 8-bit picture (a PNG of a deeper source is 16-bit,
        # which Pillow would cut to 8 bits by dropping the low byte).
        expected = numpy.asarray(photo.decode("RGBA"))
        assert numpy.array_equal(numpy.asarray(image), expected if mode == "RGBA" else expected[..., :3])


def test_info_holds_the_metadata_as_pillow_expects_it():
    with Image.open(fixture("multi.heic")) as image:
        exif = image.info["exif"]
        assert exif.startswith(b"Exif\x00\x00MM\x00*")
        # The file's Orientation is 6, but the picture is already turned as
        # shown: exif_transpose must leave it as it is.
        assert image.getexif()[0x0112] == 1
        assert ImageOps.exif_transpose(image).size == image.size
        assert image.info["xmp"] == b'<x:xmpmeta xmlns:x="adobe:ns:meta/"></x:xmpmeta>'
        assert "icc_profile" not in image.info
        image.seek(1)
        assert "exif" not in image.info and len(image.info["icc_profile"]) == 200


def test_exif_is_what_velkor_decode_writes(tmp_path):
    # The JPEG `velkor decode` writes carries the file's Exif as shown, as
    # Pillow reads it back from its APP1 marker.
    for name in ("multi.heic", "hdr-apple.heic"):
        with Image.open(io.BytesIO(tool_decode(fixture(name), ".jpg", tmp=tmp_path))) as written:
            expected = written.info["exif"]
        with Image.open(fixture(name)) as image:
            assert image.info["exif"] == expected, name


def test_frames_are_the_top_level_images(tmp_path):
    with Image.open(fixture("multi.heic")) as image:
        assert (image.n_frames, image.is_animated, image.tell()) == (2, True, 0)
        first = image.tobytes()
        image.seek(1)
        assert (image.tell(), image.mode, image.size) == (1, "RGBA", (128, 96))
        assert image.tobytes() == _tool_pixels(fixture("multi.heic"), tmp_path, "--item", "4").tobytes()
        with pytest.raises(EOFError):
            image.seek(2)
        image.seek(0)
        assert image.tobytes() == first
    with Image.open(fixture("grid.heic")) as image:
        assert (image.n_frames, image.is_animated) == (1, False)


def test_draft_decodes_scaled_down_from_the_thumbnail_where_it_is_large_enough():
    photo = velkor.open(fixture("multi.heic"))  # 96x128, its thumbnail 48x64
    cases = [((60, 80), (60, 80), None), ((40, 50), (40, 53), 3), ((40, 10), (40, 53), 3)]
    for asked, size, thumbnail in cases:
        with Image.open(fixture("multi.heic")) as image:
            assert image.draft(None, asked) == ("RGB", (0, 0) + size)
            assert image.size == size
            expected = photo.decode("RGB", fit=(asked[0], None))
            assert expected.report.thumbnail_item == thumbnail
            assert numpy.array_equal(numpy.asarray(image), numpy.asarray(expected))
            assert image.draft(None, (10, 10)) is None  # decoded already
    with Image.open(fixture("multi.heic")) as image:
        assert image.draft(None, (96, 128)) is None  # only to shrink
    with Image.open(fixture("multi.heic")) as image:
        image.thumbnail((20, 20))  # through draft
        assert image.size == (15, 20)
    with Image.open(fixture("grid.heic")) as image:  # no thumbnail: the picture scaled
        assert image.draft(None, (16, 16)) == ("RGB", (0, 0, 28, 16))


def test_files_that_are_not_heif_go_to_pillows_other_openers(tmp_path):
    png = io.BytesIO()
    Image.new("RGB", (3, 2), (1, 2, 3)).save(png, "PNG")
    with Image.open(io.BytesIO(png.getvalue())) as image:
        assert image.format == "PNG"
    for data in (b"not an image at all", fixture("grid.heic").read_bytes()[:200]):
        with pytest.raises(UnidentifiedImageError):
            Image.open(io.BytesIO(data))


def test_a_picture_that_cannot_be_decoded_is_an_oserror():
    data = bytearray(fixture("grid.heic").read_bytes())
    mdat = data.index(b"mdat")
    data[mdat + 8:mdat + 12] = b"\xff\xff\xff\xff"  # the first tile's length
    with Image.open(io.BytesIO(bytes(data))) as image:
        with pytest.raises(OSError) as raised:
            image.load()
    assert isinstance(raised.value.__cause__, velkor.BadFileError)

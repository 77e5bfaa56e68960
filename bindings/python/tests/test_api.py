"""What a photo says of itself, how it is opened, and what is refused."""

from __future__ import annotations

import io
import json
import math
import mmap
import re

import numpy
import pytest
from conftest import fixture, tool, tool_error

import velkor

EXIF = bytes.fromhex("4d4d002a00000008000101120003000000010006000000000000")
XMP = b'<x:xmpmeta xmlns:x="adobe:ns:meta/"></x:xmpmeta>'


def test_images_primary_and_metadata():
    with velkor.open(fixture("multi.heic")) as photo:
        images = {image.item: image for image in photo.images}
        assert [image.item for image in photo.images] == [1, 4, 3, 2]  # top-level first
        primary = photo.primary
        assert primary is images[1] and primary.primary
        # Sizes as shown: item 1 and its thumbnail are turned a quarter.
        assert (primary.role, primary.width, primary.height, primary.has_alpha) == ("top-level", 96, 128, False)
        assert (primary.bit_depth, primary.chroma, primary.item_type, primary.codec, primary.decodable) == \
            (8, "4:2:0", "hvc1", "HEVC", True)
        assert primary.colour == velkor.Colour(primaries=1, transfer=13, matrix=6, full_range=True)
        assert primary.gain_map is None
        thumbnail, alpha, second = images[3], images[2], images[4]
        assert (thumbnail.role, thumbnail.master_item, thumbnail.width, thumbnail.height) == ("thumbnail", 1, 48, 64)
        assert (alpha.role, alpha.master_item, alpha.auxiliary_kind) == ("auxiliary", 4, "alpha")
        assert alpha.auxiliary_type == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"
        assert (second.role, second.primary, second.has_alpha, second.master_item) == ("top-level", False, True, None)
        assert second.colour.primaries == 2  # an ICC profile, no nclx

        assert photo.exif == EXIF
        assert photo.xmp == XMP
        assert photo.icc is None
        profile = photo.metadata("icc", item=second)
        assert len(profile) == 200 and profile[36:40] == b"acsp"
        assert photo.metadata("exif", item=4) is None
        assert photo.decode("RGB", item=4).icc == profile


def test_gain_maps_are_the_tools():
    for name in ("hdr-apple.heic", "hdr-iso.heic"):
        described = json.loads(tool("info", "--json", str(fixture(name))).stdout)
        expected = next(item["gain_map"] for item in described["items"] if item["id"] == described["primary_item"]) \
            if "primary_item" in described else None
        with velkor.open(fixture(name)) as photo:
            gain_map = photo.primary.gain_map
        assert gain_map is not None and gain_map.usable and gain_map.problem is None
        if expected is None:  # the tool's JSON without a primary_item key
            expected = next(item["gain_map"] for item in described["items"] if "gain_map" in item)
        assert (gain_map.kind, gain_map.item, gain_map.width, gain_map.height) == \
            (expected["kind"], expected["item"], expected["width"], expected["height"])
        assert math.isclose(gain_map.headroom, expected["headroom_stops"])
        if gain_map.kind == "apple":
            assert gain_map.iso is None
            assert gain_map.apple == velkor.AppleGainMap(version=expected["apple"]["hdr_gain_map_version"],
                                                         maker_note_33=expected["apple"]["maker_note_33"],
                                                         maker_note_48=expected["apple"]["maker_note_48"])
        else:
            metadata = expected["metadata"]
            assert gain_map.apple is None and gain_map.tmap_item == expected["tmap_item"]
            for field in ("minimum_version", "writer_version", "multi_channel", "use_base_colour_space",
                          "backward_direction", "base_hdr_headroom", "alternate_hdr_headroom"):
                assert getattr(gain_map.iso, field) == metadata[field], field
            for field in ("gain_map_min", "gain_map_max", "gamma", "base_offset", "alternate_offset"):
                # One channel: the same value in all three.
                assert getattr(gain_map.iso, field) == tuple(metadata[field] * 3), field


def test_hdr_decode_is_pq():
    with velkor.open(fixture("hdr-apple.heic")) as photo:
        sdr = numpy.asarray(photo.decode("RGB16"))
        hdr = photo.decode("RGB16", hdr=True)
        dimmer = numpy.asarray(photo.decode("RGB16", hdr=True, headroom=0.5))
    assert hdr.colour.transfer == 16
    assert hdr.colour.primaries == 12  # the base image's (Display P3)
    lifted = numpy.asarray(hdr)
    assert lifted.shape == sdr.shape and not numpy.array_equal(lifted, sdr)
    assert lifted.max() > dimmer.max()  # less headroom, dimmer highlights


def test_every_source_opens_the_same_photo(tmp_path):
    path = fixture("grid.heic")
    data = path.read_bytes()
    expected = velkor.open(str(path)).decode("RGB", region=(0, 0, 300, 300)).tobytes()
    with path.open("rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    sources = [path, str(path), data, bytearray(data), memoryview(data), numpy.frombuffer(data, numpy.uint8),
               numpy.array(bytearray(data)), mapped, io.BytesIO(data), path.open("rb")]
    for source in sources:
        with velkor.open(source) as photo:
            assert photo.decode("RGB", region=(0, 0, 300, 300)).tobytes() == expected, type(source)


def test_library_errors_carry_code_and_the_tools_message(tmp_path):
    garbage = tmp_path / "garbage.heic"
    garbage.write_bytes(b"garbage\n")
    grid = fixture("grid.heic")
    cases = [
        (lambda: velkor.open(garbage), velkor.BadFileError, tool_error(garbage, tmp=tmp_path)),
        (lambda: velkor.open(tmp_path / "none.heic"), velkor.IoError, tool_error(tmp_path / "none.heic", tmp=tmp_path)),
        (lambda: velkor.open(grid).decode(item=99), velkor.InvalidArgumentError,
         tool_error(grid, "--item", "99", tmp=tmp_path)),
        (lambda: velkor.open(grid).decode(region=(1200, 700, 100, 100)), velkor.InvalidArgumentError,
         tool_error(grid, "--region", "1200,700,100,100", tmp=tmp_path)),
        (lambda: velkor.open(grid, max_pixels=100).decode(), velkor.BadFileError,
         tool_error(grid, "--max-pixels", "100", tmp=tmp_path)),
        (lambda: velkor.open(fixture("damaged.heic")).decode(strict=True), velkor.BadFileError,
         tool_error(fixture("damaged.heic"), "--strict", tmp=tmp_path)),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as raised:
            call()
        assert raised.value.code is kind.code and type(kind.code) is velkor.ErrorCode
        assert str(raised.value) == raised.value.message == message
    assert [(code.name, code) for code in velkor.ErrorCode][:2] == [("INVALID_ARGUMENT", 1), ("IO", 2)]
    assert velkor.ErrorCode(4) is velkor.BadFileError.code is velkor.ErrorCode.BAD_FILE
    # The classes are also what Python code catches for such failures.
    assert issubclass(velkor.InvalidArgumentError, ValueError) and issubclass(velkor.IoError, OSError)
    assert all(issubclass(cls, velkor.Error) for cls in (velkor.BadFileError, velkor.UnsupportedError,
                                                          velkor.OutOfMemoryError, velkor.DecoderUnavailableError))


def test_bad_arguments_are_type_and_value_errors(tmp_path):
    photo = velkor.open(fixture("grid.heic"))
    cases = [
        (TypeError, lambda: velkor.open(12)),
        (ValueError, lambda: velkor.open(str(fixture("grid.heic")) + "\0.png")),
        (ValueError, lambda: photo.save(str(tmp_path / "out.png") + "\0.png")),
        (ValueError, lambda: velkor.open(b"", max_pixels=0)),
        (ValueError, lambda: photo.decode("CMYK")),
        (TypeError, lambda: photo.decode(3)),
        (TypeError, lambda: photo.decode(region=(1, 2, 3))),
        (TypeError, lambda: photo.decode(region=(0, 0, 1.5, 2))),
        (ValueError, lambda: photo.decode(region=(0, 0, 0, 5))),
        (ValueError, lambda: photo.decode(region=(-1, 0, 5, 5))),
        (ValueError, lambda: photo.decode(threads=-1)),
        (ValueError, lambda: photo.decode(threads=1025)),
        (TypeError, lambda: photo.decode(threads="4")),
        (ValueError, lambda: photo.decode(chroma="cubic")),
        (ValueError, lambda: photo.decode(item=0)),
        (TypeError, lambda: photo.decode(headroom="2")),
        (ValueError, lambda: photo.decode("RGB16", hdr=True, headroom=17)),
        (ValueError, lambda: photo.decode(fit=0)),
        (ValueError, lambda: photo.decode(fit=(None, None))),
        (TypeError, lambda: photo.decode(fit="64")),
        (TypeError, lambda: photo.decode(fit=(1, 2, 3))),
        (ValueError, lambda: photo.encode("GIF")),
        (ValueError, lambda: photo.encode(quality=0)),
        (ValueError, lambda: photo.encode(png_level=10)),
        (ValueError, lambda: photo.encode(png16="round")),
        (ValueError, lambda: photo.encode("PNG", png_bit_depth=12)),
        (ValueError, lambda: photo.metadata("iptc")),
        (ValueError, lambda: photo.save(tmp_path / "out.gif")),
        (TypeError, lambda: photo.save(tmp_path / "out.png", quailty=80)),
        (ValueError, lambda: photo.decode().encode("Y4M")),
    ]
    for kind, call in cases:
        with pytest.raises(kind):
            call()
    photo.close()
    with pytest.raises(ValueError, match="closed"):
        photo.decode()
    photo.close()  # twice is nothing


def test_damage_is_reported_on_the_picture_and_the_file(tmp_path):
    expected = tool("decode", str(fixture("damaged.heic")), str(tmp_path / "out.png")).stderr.decode()
    warnings = tuple(line.removeprefix("velkor: warning: ") for line in expected.splitlines())
    with velkor.open(fixture("damaged.heic")) as photo:
        picture = photo.decode("RGB")
        report = photo.save(tmp_path / "saved.png")
    assert picture.damaged and report.damaged
    assert picture.warnings == report.warnings == warnings
    assert (tmp_path / "saved.png").read_bytes() == (tmp_path / "out.png").read_bytes()


def test_a_failed_save_leaves_the_file_as_it_was(tmp_path):
    out = tmp_path / "out.png"
    out.write_bytes(b"before")
    with velkor.open(fixture("damaged.heic")) as photo:
        with pytest.raises(velkor.BadFileError):
            photo.save(out, strict=True)
    assert out.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.png"]


def test_png_bit_depth():
    def depth(png: bytes) -> int:
        assert png[12:16] == b"IHDR"
        return png[24]

    with velkor.open(fixture("deep.heic")) as photo:  # 10 bits
        assert depth(photo.encode("PNG")) == 16
        assert depth(photo.encode("PNG", png_bit_depth=8)) == 8
        assert depth(photo.decode("RGB16").encode("PNG")) == 16
        assert depth(photo.decode("RGB").encode("PNG")) == 8
    with velkor.open(fixture("grid.heic")) as photo:
        assert depth(photo.encode("PNG")) == 8
        assert depth(photo.encode("PNG", png_bit_depth=16)) == 16


def test_picture_encode():
    with velkor.open(fixture("multi.heic")) as photo:
        picture = photo.decode("RGB")
        assert picture.encode("PNG") == photo.encode("PNG", metadata=False)
    # JPEG from the RGB picture (the photo's own JPEG is compressed from its YUV samples).
    jpeg = picture.encode("JPEG", quality=70, threads=2)
    from PIL import Image

    with Image.open(io.BytesIO(jpeg)) as decoded:
        assert (decoded.format, decoded.size) == ("JPEG", (96, 128))


def _grid_with_a_bad_slice_header() -> bytes:
    """grid.heic with its second tile's first slice header byte spoiled: libavcodec logs why it refuses it."""
    data = bytearray(fixture("grid.heic").read_bytes())
    mdat = data.index(b"mdat")
    # Each tile: a 4-byte length (under 64 KiB here) and an IDR unit's header (0x26 or 0x28, then 0x01).
    tiles = [m.start() for m in re.finditer(rb"\x00\x00..[\x26\x28]\x01", bytes(data[mdat:]), re.S)]
    data[mdat + tiles[1] + 6] = 0xFF
    return bytes(data)


def test_log_lines_go_to_the_handler_and_stay_with_the_error():
    spoiled = _grid_with_a_bad_slice_header()
    lines = []
    velkor.set_log_handler(lambda level, line: lines.append((level, line)))
    try:
        with pytest.raises(velkor.BadFileError) as raised:
            velkor.open(spoiled).decode("RGB", threads=1)
    finally:
        velkor.set_log_handler(None)
    assert "Grid tile 1" in raised.value.message
    assert lines and all(isinstance(level, int) and line.startswith("[hevc") for level, line in lines)
    assert raised.value.log.splitlines() == [line for _, line in lines]
    lines.clear()
    with pytest.raises(velkor.BadFileError) as again:
        velkor.open(spoiled).decode("RGB", threads=1)
    assert not lines and again.value.log  # no handler: the lines are with the error alone
    with pytest.raises(TypeError):
        velkor.set_log_handler("print")

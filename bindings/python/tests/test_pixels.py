"""The package's pixels against the C API's, and its files against the
velkor tool's."""

from __future__ import annotations

import sys

import numpy
import pytest
from conftest import capi_decode, corpus_files, fixture, tool, tool_decode

import velkor

# (fixture, mode, decode options): every mode, the image's alpha, a region,
# another item, a rotated image and 10-bit samples.
CASES = [
    ("grid.heic", "RGB", {}),
    ("grid.heic", "RGBA", {"region": (200, 100, 333, 257)}),
    ("multi.heic", "RGBA", {}),
    ("multi.heic", "RGB16", {}),
    ("multi.heic", "RGBA", {"item": 4}),
    ("multi.heic", "RGB", {"item": 3}),
    ("deep.heic", "RGBA16", {}),
    ("deep.heic", "RGB", {"region": (1, 3, 17, 9)}),
]


@pytest.mark.parametrize("name,mode,options", CASES)
def test_pixels_are_the_c_apis(tmp_path, name, mode, options):
    with velkor.open(fixture(name)) as photo:
        picture = photo.decode(mode, **options)
    expected = capi_decode(fixture(name), mode, tmp_path, item=options.get("item"), region=options.get("region"))
    assert picture.tobytes() == expected
    channels = 4 if "A" in mode else 3
    array = numpy.asarray(picture)
    assert array.dtype == (numpy.uint16 if mode.endswith("16") else numpy.uint8)
    assert array.shape == (picture.height, picture.width, channels)
    assert array.tobytes() == expected
    if "region" in options:
        assert (picture.width, picture.height) == options["region"][2:]


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_corpus_pixels_are_the_c_apis(tmp_path, path):
    with velkor.open(path) as photo:
        primary = photo.primary
        picture = photo.decode("RGBA")  # of an image sequence, its first frame
    if primary is not None:
        assert (picture.width, picture.height) == (primary.width, primary.height)
    assert picture.tobytes() == capi_decode(path, "RGBA", tmp_path)


def test_buffer_and_array_share_the_pictures_memory():
    with velkor.open(fixture("deep.heic")) as photo:
        picture = photo.decode("RGBA16")
    view = memoryview(picture)
    assert (view.shape, view.itemsize, view.format[-1], view.readonly) == ((48, 64, 4), 2, "H", False)
    array = numpy.asarray(picture)
    assert numpy.shares_memory(array, numpy.asarray(view))
    # The array interface describes the same memory (what numpy uses where
    # the buffer protocol is not asked for).
    interface = picture.__array_interface__
    assert interface["data"][0] == array.ctypes.data
    assert interface["typestr"] == ("<u2" if sys.byteorder == "little" else ">u2")
    array[0, 0] = (1, 2, 3, 4)
    assert numpy.asarray(view)[0, 0].tolist() == [1, 2, 3, 4]
    assert bytes(view.cast("B"))[:8] == numpy.array([1, 2, 3, 4], "=u2").tobytes()


def test_picture_outlives_its_photo_and_views_outlive_the_picture():
    photo = velkor.open(fixture("grid.heic"))
    picture = photo.decode("RGB", region=(0, 0, 64, 64))
    expected = picture.tobytes()
    photo.close()
    assert picture.tobytes() == expected  # valid after the photo is closed
    array = numpy.asarray(picture)
    row = picture[3]  # a ctypes view of one row keeps the picture too
    del picture
    import gc

    gc.collect()
    assert array.tobytes() == expected
    assert bytes(memoryview(row).cast("B")) == expected[3 * 64 * 3:4 * 64 * 3]


ENCODINGS = [
    ("grid.heic", ".jpg", {"format": "JPEG"}, []),
    ("grid.heic", ".jpg", {"format": "JPEG", "quality": 55, "jpeg444": True, "region": (7, 9, 300, 200)},
     ["--quality", "55", "--jpeg-444", "--region", "7,9,300,200"]),
    ("multi.heic", ".png", {"format": "PNG"}, []),
    ("multi.heic", ".png", {"format": "PNG", "png_level": 1, "item": 4, "no_transform": True},
     ["--png-level", "1", "--item", "4", "--no-transform"]),
    ("deep.heic", ".png", {"format": "PNG", "png16": "shift", "chroma": "bilinear"},
     ["--png-16", "shift", "--chroma", "bilinear"]),
    ("deep.heic", ".y4m", {"format": "Y4M"}, []),
    ("hdr-apple.heic", ".png", {"format": "PNG", "hdr": True, "headroom": 1.5}, ["--hdr", "--headroom", "1.5"]),
    ("hdr-iso.heic", ".png", {"format": "PNG", "hdr": True}, ["--hdr"]),
    ("grid.heic", ".png", {"format": "PNG", "fit": 200}, ["--fit", "200"]),
    ("multi.heic", ".jpg", {"format": "JPEG", "fit": (40, 60)}, ["--fit", "40x60"]),
    ("multi.heic", ".png", {"format": "PNG", "fit": (40, None), "no_embedded_thumbnail": True},
     ["--fit", "40x100000", "--no-embedded-thumbnail"]),
]


@pytest.mark.parametrize("name,suffix,options,args", ENCODINGS)
def test_encode_and_save_write_the_tools_file(tmp_path, name, suffix, options, args):
    expected = tool_decode(fixture(name), suffix, *args, tmp=tmp_path)
    with velkor.open(fixture(name)) as photo:
        assert photo.encode(**options) == expected
        out = tmp_path / ("saved" + suffix)
        options = dict(options)
        del options["format"]  # from the suffix
        report = photo.save(out, **options)
    assert out.read_bytes() == expected
    assert report.item == (options.get("item") or photo.primary.item)
    assert not report.damaged


def test_keep_gain_map_is_the_tools_no_gain_map(tmp_path):
    if b"--no-gain-map" not in tool("decode", "--help").stdout:
        pytest.skip("this velkor keeps no gain map in JPEG output (no --no-gain-map)")
    with velkor.open(fixture("hdr-apple.heic")) as photo:
        kept, plain = photo.encode("JPEG"), photo.encode("JPEG", keep_gain_map=False)
    assert kept == tool_decode(fixture("hdr-apple.heic"), ".jpg", tmp=tmp_path)
    assert plain == tool_decode(fixture("hdr-apple.heic"), ".jpg", "--no-gain-map", tmp=tmp_path)
    assert len(kept) > len(plain)

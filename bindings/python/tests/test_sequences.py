"""Image sequences: tracks, frames by index and in one pass, Pillow's frames."""

from __future__ import annotations

import threading

import numpy
import pytest
from conftest import corpus_files, fixture, tool_decode
from PIL import Image

import velkor

velkor.register_opener()


def test_tracks_and_frames_by_index():
    with velkor.open(fixture("sequence.heic")) as photo:
        assert photo.images == [] and photo.primary is None
        (track,) = photo.tracks
        assert (track.handler, track.codec, track.width, track.height, track.frame_count) == ("pict", "hvc1", 64, 48, 8)
        assert (track.default, track.decodable, track.chroma, track.bit_depth) == (True, True, "4:2:0", 8)
        assert track.frames_per_second == 25.0 and track.duration == 8 * track.timescale // 25
        first = photo.decode("RGB")  # a file without image items: its first frame
        assert (first.width, first.height) == (64, 48)
        assert (first.report.track, first.report.frame, first.report.frame_count) == (track.track, 0, 1)
        by_index = [photo.decode("RGB", frame=k, threads=1).tobytes() for k in range(8)]
        assert by_index[0] == first.tobytes()
        assert len(set(by_index)) == 8  # the picture moves
        # One pass of one decoder gives the same frames.
        assert [p.tobytes() for p in photo.frames("RGB")] == by_index
        assert [p.tobytes() for p in photo.frames("RGB", track=track, first=5)] == by_index[5:]
        assert [p.tobytes() for p in photo.frames("RGB", first=2, count=3)] == by_index[2:5]
        with pytest.raises(velkor.InvalidArgumentError):
            photo.decode(frame=8)
        with pytest.raises(velkor.InvalidArgumentError):
            photo.decode(frame=0, track=track.track + 1)
        with pytest.raises(ValueError):
            photo.frames(track=99)


def test_frames_stopped_early_end_their_thread():
    before = threading.active_count()
    with velkor.open(fixture("sequence.heic")) as photo:
        frames = photo.frames("RGBA")
        next(frames)
        frames.close()  # the decode stops; its thread ends
        assert threading.active_count() == before
        for k, picture in enumerate(photo.frames("RGBA")):
            if k == 2:
                break
    assert threading.active_count() == before


def test_y4m_of_a_track_is_the_tools(tmp_path):
    with velkor.open(fixture("sequence.heic")) as photo:
        assert photo.encode("Y4M") == tool_decode(fixture("sequence.heic"), ".y4m", tmp=tmp_path)
        assert photo.encode("PNG", frame=3) == tool_decode(fixture("sequence.heic"), ".png", "--frame", "3",
                                                            tmp=tmp_path)


def test_pillow_seeks_over_the_frames():
    with velkor.open(fixture("sequence.heic")) as photo:
        expected = [numpy.asarray(p) for p in photo.frames("RGB")]
    with Image.open(fixture("sequence.heic")) as image:
        assert (image.mode, image.size, image.n_frames, image.is_animated) == ("RGB", (64, 48), 8, True)
        assert image.info["duration"] == 40.0
        for k in (0, 3, 7):
            image.seek(k)
            assert numpy.array_equal(numpy.asarray(image), expected[k])
        with pytest.raises(EOFError):
            image.seek(8)


@pytest.mark.parametrize("path", [p for p in corpus_files() if p.name == "C028.heic"], ids=lambda p: p.name)
def test_corpus_sequence(path):
    with velkor.open(path) as photo:
        (track,) = photo.tracks
        assert (track.width, track.height, track.frame_count) == (1280, 720, 16)
        frames = [p.tobytes() for p in photo.frames("RGB", threads=1)]
        assert frames[9] == photo.decode("RGB", frame=9).tobytes()
    with Image.open(path) as image:
        assert image.n_frames == 16

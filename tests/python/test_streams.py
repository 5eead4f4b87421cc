"""read_examples on inputs that are not plain regular files: pipes and gzip'd
files (read as their contents), text and binary, against the reference reader."""
import gzip
import os
import random
import threading

import numpy as np
import pytest

import tallow
from conftest import (assert_binary_read_as, assert_read_as, big_example_text, binary_set, generate,
                      reference_arrays, reference_read)


@pytest.fixture
def fifo(tmp_path):
    """fifo(data) -> the path of a named pipe that a thread fills with data."""
    writers = []

    def make(data):
        path = tmp_path / f"pipe{len(writers)}"
        os.mkfifo(path)

        def feed():
            with open(path, "wb") as f:
                try:
                    f.write(data)
                except BrokenPipeError:
                    pass  # the reader stopped at an error

        t = threading.Thread(target=feed, daemon=True)
        t.start()
        writers.append(t)
        return path

    yield make
    for t in writers:
        t.join(timeout=10)


@pytest.fixture(scope="module")
def big_text():
    text = big_example_text(random.Random(7), qid=True, cost=True, comments=True)
    return text, reference_arrays(reference_read(text))


# How the text reaches the reader.
DELIVERIES = ["pipe", "gzip", "gzip-pipe"]


def deliver(how, data, tmp_path, fifo):
    if how.startswith("gzip"):
        data = gzip.compress(data, compresslevel=1)
    if how.endswith("pipe"):
        return fifo(data)
    path = tmp_path / "set.dat.gz"
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("how", DELIVERIES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_text_in_pieces(tmp_path, fifo, big_text, how, dtype):
    text, reference = big_text
    path = deliver(how, text.encode(), tmp_path, fifo)
    got = tallow.read_examples(path, dtype=dtype, query_id=True, cost=True)
    assert_read_as(got, reference, dtype=dtype)


@pytest.mark.parametrize("how", DELIVERIES)
@pytest.mark.parametrize("zero_based", [False, True])
def test_small_text_and_zero_based_auto(tmp_path, fifo, rng, how, zero_based):
    text = generate(rng, 300, zero_based=zero_based, qid=True, odd_spacing=True, comments=True)
    path = deliver(how, text.encode(), tmp_path, fifo)
    got = tallow.read_examples(path, zero_based="auto", query_id=True, cost=True)
    assert_read_as(got, reference_arrays(reference_read(text, zero_based)))


@pytest.mark.parametrize("how", DELIVERIES)
def test_empty_input(tmp_path, fifo, how):
    X, y = tallow.read_examples(deliver(how, b"", tmp_path, fifo))
    assert X.shape == (0, 0) and len(y) == 0


@pytest.mark.parametrize("how", DELIVERIES)
def test_binary_file(tmp_path, fifo, rng, how):
    written, binary = binary_set(tmp_path, rng)
    path = deliver(how, binary.read_bytes(), tmp_path, fifo)
    assert_binary_read_as(tallow.read_examples(path, query_id=True), written)


@pytest.mark.parametrize("how", DELIVERIES)
def test_cut_binary_file_fails_as_the_regular_file_does(tmp_path, fifo, how):
    X = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]])
    tallow.write_examples(tmp_path / "set.bin", X, [1, -1], binary=True)
    cut = (tmp_path / "set.bin").read_bytes()[:-5]
    (tmp_path / "cut.bin").write_bytes(cut)
    with pytest.raises(ValueError) as regular:
        tallow.read_examples(tmp_path / "cut.bin")
    path = deliver(how, cut, tmp_path, fifo)
    with pytest.raises(ValueError) as streamed:
        tallow.read_examples(path)
    assert streamed.value.filename == str(path)
    assert str(streamed.value) == str(regular.value).replace(str(tmp_path / "cut.bin"), str(path))
    assert streamed.value.message == regular.value.message
    assert "ends before the data its counts announce" in streamed.value.message


@pytest.mark.parametrize("how", ["file"] + DELIVERIES)
def test_binary_file_with_bytes_behind_its_data_fails(tmp_path, fifo, how):
    X = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]])
    tallow.write_examples(tmp_path / "set.bin", X, [1, -1], binary=True)
    data = (tmp_path / "set.bin").read_bytes() + b"\0" * 8
    if how == "file":
        path = tmp_path / "long.bin"
        path.write_bytes(data)
    else:
        path = deliver(how, data, tmp_path, fifo)
    with pytest.raises(ValueError) as info:
        tallow.read_examples(path)
    assert info.value.filename == str(path)
    assert info.value.message == "binary example file has bytes after the data its counts announce"


@pytest.mark.parametrize("how", DELIVERIES)
def test_error_in_a_later_piece_names_its_line(tmp_path, fifo, how):
    good = "+1 1:0.5 2:0.25 3:0.125 4:1 5:2 6:3 7:4\n"
    count = (9 << 20) // len(good) + 10  # past the first 8 MB piece
    path = deliver(how, (good * count + "+1 2:1 1:1\n" + good * 3).encode(), tmp_path, fifo)
    with pytest.raises(ValueError) as info:
        tallow.read_examples(path)
    assert info.value.lineno == count + 1 and info.value.filename == str(path)
    assert "Features must be in increasing order" in str(info.value)


def test_cut_gzip_stream_is_a_format_error(tmp_path):
    data = gzip.compress(("+1 1:0.5 2:0.25\n" * 5000).encode())
    path = tmp_path / "cut.dat.gz"
    path.write_bytes(data[: len(data) - 6])  # the trailer's check sum and length cut off
    with pytest.raises(ValueError) as info:
        tallow.read_examples(path)
    assert info.value.filename == str(path)


@pytest.mark.parametrize("zero_based, text, columns, width", [
    # The feature limit applies to the numbers as written, in both numberings.
    (True, "+1 0:1 99999999:1\n", [0, 99999999], 100000000),
    (False, "+1 1:1 99999999:1\n", [0, 99999998], 99999999),
    ("auto", "+1 1:1 99999999:1\n", [0, 99999998], 99999999),
])
def test_highest_feature_number(tmp_path, zero_based, text, columns, width):
    path = tmp_path / "set.dat"
    path.write_text(text)
    X, _ = tallow.read_examples(path, zero_based=zero_based)
    assert list(X.indices) == columns and X.shape[1] == width

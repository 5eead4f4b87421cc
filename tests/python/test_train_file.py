"""train_file gives the rule of the set read into memory and trained on,
whether it holds the set or reads it again for each pass, and refuses a
damaged file as reading it does."""
import gzip
import os
import struct
import subprocess

import numpy as np
import pytest

import tallow
from tallow import _tallow


def text_set(n=3000, features=40, seed=3):
    rng = np.random.default_rng(seed)
    lines = []
    for i in range(n):
        cols = np.sort(rng.choice(features, size=rng.integers(1, 8), replace=False)) + 1
        label = "+1" if (cols.sum() + i) % 3 else "-1"
        lines.append(label + "".join(f" {c}:{rng.random():.4g}" for c in cols))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("passes", [0, 1, 7])
def test_streamed_and_held_sets_train_alike(tmp_path, binary, passes):
    path = tmp_path / "train.dat"
    path.write_text(text_set())
    if binary:
        X, y = tallow.read_examples(path)
        path = tmp_path / "train.bin"
        tallow.write_examples(path, X, y, binary=True)
    expected = _tallow.train_file(str(path), passes, "never")
    for streaming in ("always", "auto"):
        t = _tallow.train_file(str(path), passes, streaming)
        for key in ("examples", "radius", "errors", "passes_run", "bias"):
            assert t[key] == expected[key], (streaming, key)
        np.testing.assert_array_equal(t["weights"], expected["weights"])
        assert t["model"].to_bytes() == expected["model"].to_bytes()


def test_the_model_is_the_one_tallow_fit_writes(tmp_path, program):
    path = tmp_path / "train.dat"
    path.write_text(text_set(seed=5))
    subprocess.run([program("tallow_fit"), str(path), str(tmp_path / "fit.mod"), "4"],
                   check=True, capture_output=True)
    model = tallow.train_file(path, 4, streaming="always")
    model.save(tmp_path / "ours.mod")
    assert (tmp_path / "ours.mod").read_bytes() == (tmp_path / "fit.mod").read_bytes()


def test_a_fault_in_the_middle_is_the_read_error(tmp_path):
    lines = text_set(n=2000).splitlines()
    lines[1500] = "+1 3:1 2:1"  # features must increase
    path = tmp_path / "bad.dat"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError) as read:
        tallow.read_examples(path)
    with pytest.raises(ValueError) as streamed:
        _tallow.train_file(str(path), 3, "always")
    assert str(streamed.value) == str(read.value)


def test_a_value_that_is_not_finite_is_named_by_its_example(tmp_path):
    # A binary file may hold NaN; the example is counted over the whole set.
    n = 5000
    lists = [[(1 + i % 7, 1.0), (0, 0.0)] for i in range(n)]
    lists[4321][0] = (3, float("nan"))
    body = struct.pack("<i", n) + struct.pack(f"<{n}i", *[2] * n)
    body += struct.pack(f"<{n}d", *[1.0 if i % 2 else -1.0 for i in range(n)])
    body += struct.pack(f"<{n}i", *[0] * n) + struct.pack(f"<{n}d", *[1.0] * n)
    body += b"".join(struct.pack("<if", f, v) for l in lists for f, v in l)
    path = tmp_path / "nan.bin"
    path.write_bytes(b"ORVL Binary Version V5.00\n" + body)
    with pytest.raises(ValueError, match=r"example 4321 \(counted from 0\)") as streamed:
        _tallow.train_file(str(path), 1, "always")
    with pytest.raises(ValueError) as held:
        _tallow.train_file(str(path), 1, "never")
    assert str(streamed.value) == str(held.value)


def test_streaming_setting_is_checked(tmp_path):
    path = tmp_path / "t.dat"
    path.write_text("+1 1:1\n")
    with pytest.raises(ValueError):
        _tallow.train_file(str(path), 1, "sometimes")


@pytest.mark.parametrize("binary", [False, True])
def test_gzip_and_pipe_inputs_train_as_the_file(tmp_path, binary):
    path = tmp_path / "train.dat"
    path.write_text(text_set(seed=9))
    if binary:
        X, y = tallow.read_examples(path)
        path = tmp_path / "train.bin"
        tallow.write_examples(path, X, y, binary=True)
    expected = _tallow.train_file(str(path), 5, "never")
    gz = tmp_path / "train.gz"
    gz.write_bytes(gzip.compress(path.read_bytes()))
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    for streaming in ("auto", "always"):
        for source in (gz, fifo):
            feeder = None
            if source == fifo:
                feeder = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', str(path), str(fifo)])
            try:
                t = _tallow.train_file(str(source), 5, streaming)
            finally:
                if feeder:
                    feeder.wait(timeout=60)
            for key in ("examples", "radius", "errors", "passes_run", "bias"):
                assert t[key] == expected[key], (streaming, source, key)
            np.testing.assert_array_equal(t["weights"], expected["weights"])
            assert t["model"].to_bytes() == expected["model"].to_bytes()

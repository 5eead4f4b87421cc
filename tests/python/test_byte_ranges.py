"""read_examples(offset=, length=): one text file read in parts, a line to the
part that holds the line end before it."""
import gzip
import random

import numpy as np
import pytest
import scipy.sparse as sp

import tallow
from conftest import generate, scikit_learn_format_io

LINES = b"1 1:1\n2 2:1\n3 3:1\n4 4:1\n"  # lines start at 0, 6, 12 and 18


@pytest.mark.parametrize("offset, length, labels", [
    (0, -1, [1, 2, 3, 4]),
    (0, 0, [1, 2, 3, 4]),
    (0, 1, [1]),        # the first line is the range's from 0
    (0, 5, [1]),
    (0, 6, [1, 2]),     # the line end at 5 is in [0, 6)
    (5, 1, [2]),
    (5, 7, [2, 3]),
    (6, 0, [3, 4]),     # the line that starts at 6 has its line end before at 5
    (6, 6, [3]),
    (1, 1, []),         # no line end in [1, 2): no line
    (2, 3, []),
    (23, 1, []),        # the last line end: no line behind it
    (24, 10, []),
    (1000, -1, []),
])
def test_a_line_belongs_to_the_range_of_the_line_end_before_it(tmp_path, offset, length, labels):
    path = tmp_path / "set.dat"
    path.write_bytes(LINES)
    X, y = tallow.read_examples(path, n_features=5, offset=offset, length=length)
    assert list(y) == labels
    assert X.shape == (len(labels), 5)
    # "auto" is zero-based in a part (feature f is column f), as it must be
    # for parts that can't see each other; for the whole file it looks.
    part = offset != 0 or length > 0
    np.testing.assert_array_equal(X.indices, [int(v) - (0 if part else 1) for v in labels])


def test_a_comment_line_ends_a_range_as_an_example_line_does(tmp_path):
    path = tmp_path / "set.dat"
    path.write_bytes(b"1 1:1\n# note\n2 2:1\n3 3:1\n")  # line ends at 5, 12, 18, 24
    parts = [tallow.read_examples(path, n_features=4, offset=o, length=n)[1].tolist()
             for o, n in ((0, 12), (12, 6), (18, 0))]
    assert parts == [[1], [2], [3]]


def cut_points(rng, size, count):
    return sorted({0, size, *(rng.randrange(size + 1) for _ in range(count))})


@pytest.mark.parametrize("compressed", [False, True])
@pytest.mark.parametrize("cuts", [3, 30, 200])
def test_consecutive_ranges_read_every_line_once(tmp_path, rng, compressed, cuts):
    text = generate(rng, 150, zero_based=True, qid=True, cost=True, comments=True).encode()
    path = tmp_path / "set.dat"
    path.write_bytes(gzip.compress(text) if compressed else text)
    X, y, qid, cost = tallow.read_examples(path, zero_based=True, query_id=True, cost=True)
    parts = []
    points = cut_points(rng, len(text), cuts)
    for begin, end in zip(points, points[1:]):
        parts.append(tallow.read_examples(path, n_features=X.shape[1], offset=begin,
                                          length=end - begin, query_id=True, cost=True))
    assert (sp.vstack([p[0] for p in parts]) != X).nnz == 0
    np.testing.assert_array_equal(np.concatenate([p[1] for p in parts]), y)
    np.testing.assert_array_equal(np.concatenate([p[2] for p in parts]), qid)
    np.testing.assert_array_equal(np.concatenate([p[3] for p in parts]), cost)


@pytest.mark.parametrize("compressed", [False, True])
def test_an_error_names_the_line_of_the_whole_file(tmp_path, compressed):
    lines = [f"+1 {i % 7 + 1}:1 # line {i + 1}\n" for i in range(50)]
    lines[37] = "-1 4:1 2:1\n"
    text = "".join(lines)
    path = tmp_path / "bad.dat"
    path.write_bytes(gzip.compress(text.encode()) if compressed else text.encode())
    start = len("".join(lines[:30])) - 3
    with pytest.raises(ValueError) as info:
        tallow.read_examples(path, n_features=10, offset=start)
    assert info.value.lineno == 38 and info.value.filename == str(path)
    assert f"{path}:38:" in str(info.value)
    # A range that ends before the bad line reads well.
    X, y = tallow.read_examples(path, n_features=10, offset=start, length=100)
    assert len(y) > 0


@pytest.mark.parametrize("kwargs, words", [
    (dict(offset=6), "n_features is required"),
    (dict(length=6), "n_features is required"),
    (dict(offset=-1, n_features=5), "offset must be 0 or more"),
    (dict(offset=6, n_features=4), "n_features is 4, but the file has 5 columns"),
])
def test_range_arguments(tmp_path, kwargs, words):
    path = tmp_path / "set.dat"
    path.write_bytes(LINES)
    with pytest.raises(ValueError, match=words):
        tallow.read_examples(path, **kwargs)


def test_a_binary_file_has_no_byte_ranges(tmp_path):
    path = tmp_path / "set.bin"
    tallow.write_examples(path, np.eye(3), [1, -1, 1], binary=True)
    assert len(tallow.read_examples(path)[1]) == 3
    with pytest.raises(ValueError, match="byte range"):
        tallow.read_examples(path, n_features=3, offset=0, length=10)


def test_ranges_read_what_the_scikit_learn_loader_reads(tmp_path):
    """Where every range holds a line end and no comment line ends one, the
    loader of scikit-learn gives the same parts (it reads one line more,
    which the next range reads again, where a range holds none or a comment
    line is its last)."""
    load_file, _, _ = scikit_learn_format_io()
    rng = random.Random(5)
    lines = [line for line in generate(rng, 150, zero_based=True, comments=True).split("\n")
             if not line.startswith("#")]  # comments behind examples stay
    # Query ids where that loader takes them, behind the label, and on every
    # line (it leaves out the rows without one).
    for i, line in enumerate(lines):
        if line:
            label, _, rest = line.partition(" ")
            lines[i] = f"{label} qid:{rng.randrange(100)} {rest}".rstrip(" ")
    text = "\n".join(lines).encode()
    path = tmp_path / "set.dat"
    path.write_bytes(text)
    longest = max(len(line) for line in text.split(b"\n")) + 1
    n = tallow.read_examples(path, zero_based=True)[0].shape[1]
    points = [0]
    while points[-1] < len(text):
        points.append(min(len(text), points[-1] + longest + rng.randrange(8 * longest)))
    points[-1] = 0  # the last part runs on to the end
    for begin, end in zip(points, points[1:]):
        length = end - begin
        ours = tallow.read_examples(path, n_features=n, offset=begin, length=length, query_id=True)
        theirs = load_file(str(path), n_features=n, offset=begin, length=length,
                                             query_id=True)
        assert ours[0].shape == theirs[0].shape
        assert (ours[0] != theirs[0]).nnz == 0
        np.testing.assert_array_equal(ours[1], theirs[1])
        np.testing.assert_array_equal(ours[2], theirs[2])

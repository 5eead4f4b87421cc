"""read_examples from file objects: binary ones and io.BytesIO, read through
their read, gzip'd bytes as their contents; text mode is refused."""
import gzip
import io
import random

import numpy as np
import pytest

import tallow
from conftest import big_example_text, generate, scikit_learn_format_io


class Trickle:
    """A file object whose read gives at most `most` bytes at a time, of any
    type that holds bytes, and counts what it gave."""

    def __init__(self, data, most, kind=bytes):
        self.data, self.most, self.kind, self.given = data, most, kind, 0

    def read(self, n):
        piece = self.data[self.given:self.given + min(n, self.most)]
        self.given += len(piece)
        return self.kind(piece)


def same_read(a, b):
    assert (a[0] != b[0]).nnz == 0 and a[0].shape == b[0].shape
    for x, y in zip(a[1:], b[1:]):
        np.testing.assert_array_equal(x, y)


OPENERS = {
    "BytesIO": lambda path, data: io.BytesIO(data),
    "buffered file": lambda path, data: open(path, "rb"),
    "unbuffered file": lambda path, data: open(path, "rb", buffering=0),
    "gzip'd BytesIO": lambda path, data: io.BytesIO(gzip.compress(data, compresslevel=1)),
    "short reads": lambda path, data: Trickle(data, 777),
    "bytearrays": lambda path, data: Trickle(data, 1 << 16, bytearray),
    "memoryviews": lambda path, data: Trickle(data, 1 << 16, memoryview),
}


@pytest.mark.parametrize("how", OPENERS)
def test_file_objects_read_as_the_path_does(tmp_path, rng, how):
    data = generate(rng, 500, qid=True, cost=True, comments=True).encode()
    path = tmp_path / "set.dat"
    path.write_bytes(data)
    want = tallow.read_examples(path, query_id=True, cost=True)
    f = OPENERS[how](path, data)
    try:
        same_read(tallow.read_examples(f, query_id=True, cost=True), want)
        # A part of it too.
        same_read(tallow.read_examples(OPENERS[how](path, data), n_features=100, offset=3000,
                                       length=5000),
                  tallow.read_examples(path, n_features=100, offset=3000, length=5000))
    finally:
        if hasattr(f, "close"):
            f.close()


def test_a_large_stream_in_several_pieces(tmp_path):
    data = big_example_text(random.Random(3), qid=True).encode()  # beyond one 8 MiB read
    path = tmp_path / "set.dat"
    path.write_bytes(data)
    same_read(tallow.read_examples(io.BytesIO(data), query_id=True),
              tallow.read_examples(path, query_id=True))


def test_a_part_of_a_stream_reads_no_further_than_its_last_line():
    line = b"+1 1:0.5 2:0.25 3:0.125\n"
    data = line * ((40 << 20) // len(line))
    f = Trickle(data, len(data))
    X, y = tallow.read_examples(f, n_features=4, offset=0, length=10 * len(line))
    assert len(y) == 11  # the first line, and one behind each of the 10 line ends in the range
    assert f.given < len(data) // 2


def test_reading_starts_where_the_file_object_stands(tmp_path):
    data = b"+1 1:1\n-1 2:1\n+1 3:1\n"
    f = io.BytesIO(data)
    f.seek(7)
    X, y = tallow.read_examples(f)
    assert list(y) == [-1, 1] and X.shape == (2, 3)


def test_an_error_names_the_file_object_and_the_line(tmp_path):
    path = tmp_path / "bad.dat"
    path.write_bytes(b"+1 1:1\n-1 2:1\n+1 3:1 1:1\n")
    with open(path, "rb") as f, pytest.raises(ValueError) as info:
        tallow.read_examples(f, n_features=4, offset=7)
    assert info.value.lineno == 3 and info.value.filename == str(path)
    with pytest.raises(ValueError) as info:
        tallow.read_examples(io.BytesIO(path.read_bytes()))
    assert info.value.lineno == 3 and info.value.filename is None


class Broken(Exception):
    pass


class FailingRead:
    def __init__(self, after):
        self.after = after

    def read(self, n):
        if self.after <= 0:
            raise Broken("the source went away")
        self.after -= 1
        return b"+1 1:1\n" * 1000


@pytest.mark.parametrize("after", [0, 2])
def test_an_exception_of_read_leaves_as_itself(after):
    with pytest.raises(Broken, match="went away"):
        tallow.read_examples(FailingRead(after))


@pytest.mark.parametrize("f", [
    io.StringIO("+1 1:1\n"),
    Trickle("+1 1:1\n", 100, str),
], ids=["StringIO", "read gives str"])
def test_text_mode_is_a_type_error(f):
    with pytest.raises(TypeError, match="text mode"):
        tallow.read_examples(f)


def test_a_file_opened_in_text_mode_is_a_type_error(tmp_path):
    path = tmp_path / "set.dat"
    path.write_bytes(b"+1 1:1\n")
    with open(path) as f, pytest.raises(TypeError, match="text mode"):
        tallow.read_examples(f)


# ---------------------------------------------------------------- writing

class Sip:
    """A raw file object whose write takes at most `most` bytes a call."""

    def __init__(self, most):
        self.most, self.data = most, bytearray()

    def write(self, b):
        taken = bytes(b[:self.most])
        self.data += taken
        return len(taken)


@pytest.mark.parametrize("binary", [False, True])
def test_file_objects_are_written_as_the_path_is(tmp_path, rng, binary):
    X, y, qid = tallow.read_examples(io.BytesIO(generate(rng, 300, qid=True).encode()),
                                     query_id=True)
    tallow.write_examples(tmp_path / "set", X, y, query_id=qid, binary=binary)
    want = (tmp_path / "set").read_bytes()
    b = io.BytesIO()
    tallow.write_examples(b, X, y, query_id=qid, binary=binary)
    assert b.getvalue() == want
    with open(tmp_path / "other", "wb") as f:
        tallow.write_examples(f, X, y, query_id=qid, binary=binary)
    assert (tmp_path / "other").read_bytes() == want
    sip = Sip(1000)
    tallow.write_examples(sip, X, y, query_id=qid, binary=binary)
    assert bytes(sip.data) == want


def test_a_large_set_goes_to_write_in_pieces(tmp_path):
    rows = 200_000
    X = np.tile(np.array([[0.5, 0.25, 0.125, 1.0, 2.0, 3.0]]), (rows, 1))
    y = np.where(np.arange(rows) % 2 == 0, 1.0, -1.0)
    tallow.write_examples(tmp_path / "set.dat", X, y)
    want = (tmp_path / "set.dat").read_bytes()
    assert len(want) > 8 << 20
    pieces = []
    class Pieces:
        def write(self, b):
            pieces.append(len(b))
            return len(b)
    tallow.write_examples(Pieces(), X, y)
    assert sum(pieces) == len(want) and len(pieces) > 1 and max(pieces) <= 8 << 20


@pytest.mark.parametrize("comment, head", [
    ("hello", b"# hello\n"),
    ("two\nlines", b"# two\n# lines\n"),
    ("cr lf\r\nand cr\rend", b"# cr lf\n# and cr\n# end\n"),
    ("ends with a line end\n", b"# ends with a line end\n"),
    ("\n", b"# \n"),
    ("", b""),
    ("  # already one", b"#   # already one\n"),
    ("caf\u00e9 \u2028 and a form feed \x0c", "# caf\u00e9 \u2028 and a form feed \x0c\n".encode()),
    (b"ascii\nbytes", b"# ascii\n# bytes\n"),
])
def test_comment_lines_at_the_top(tmp_path, comment, head):
    X, y = np.eye(2), np.array([1.0, -1.0])
    b = io.BytesIO()
    tallow.write_examples(b, X, y, comment=comment)
    plain = io.BytesIO()
    tallow.write_examples(plain, X, y)
    assert b.getvalue() == head + plain.getvalue()
    tallow.write_examples(tmp_path / "set.dat", X, y, comment=comment)
    assert (tmp_path / "set.dat").read_bytes() == b.getvalue()
    Xr, yr = tallow.read_examples(io.BytesIO(b.getvalue()))
    assert (Xr != sp_csr(X)).nnz == 0 and list(yr) == [1, -1]
    _, _, dump_file = scikit_learn_format_io()
    theirs = io.BytesIO()
    dump_file(X, y, theirs, zero_based=False, comment=comment)
    # Behind the three lines it writes about itself, the same comment lines
    # (and none of them without a comment).
    lines = [line + b"\n" for line in theirs.getvalue().split(b"\n") if line.startswith(b"#")]
    assert b"".join(lines[3:]) == head


def sp_csr(X):
    import scipy.sparse as sp
    return sp.csr_matrix(X)


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(comment=b"caf\xc3\xa9"), ValueError, "ASCII"),
    (dict(comment="nul\x00inside"), ValueError, "NUL"),
    (dict(comment=5), TypeError, "str or bytes"),
    (dict(comment="x", binary=True), ValueError, "no comment lines"),
    (dict(y=[1.0, float("nan")]), ValueError, "example 1 \\(counted from 0\\)"),
])
def test_refusals_leave_the_file_object_and_the_file_untouched(tmp_path, kwargs, error, words):
    args = dict(X=np.eye(2), y=[1.0, -1.0], **kwargs) if "y" not in kwargs else \
        dict(X=np.eye(2), **kwargs)
    b = io.BytesIO(b"before")
    b.seek(6)
    with pytest.raises(error, match=words):
        tallow.write_examples(b, **args)
    assert b.getvalue() == b"before"
    path = tmp_path / "set.dat"
    path.write_bytes(b"before")
    with pytest.raises(error, match=words):
        tallow.write_examples(path, **args)
    assert path.read_bytes() == b"before"


def test_writing_to_text_mode_is_a_type_error(tmp_path):
    with pytest.raises(TypeError, match="text mode"):
        tallow.write_examples(io.StringIO(), np.eye(2), [1, -1])
    with open(tmp_path / "set.dat", "w") as f, pytest.raises(TypeError, match="text mode"):
        tallow.write_examples(f, np.eye(2), [1, -1])

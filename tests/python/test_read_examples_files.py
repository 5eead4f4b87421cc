"""read_examples_files: several files, one column count, "auto" decided over
all of them."""
import io

import numpy as np
import pytest

import tallow
from conftest import generate, scikit_learn_format_io


def write(tmp_path, texts):
    paths = []
    for i, text in enumerate(texts):
        paths.append(tmp_path / f"set{i}.dat")
        paths[-1].write_bytes(text)
    return paths


@pytest.mark.parametrize("texts, zero_based, columns, first_columns", [
    # "auto": zero-based for all when any file holds a feature 0.
    ([b"1 1:1\n", b"2 5:1\n"], "auto", 5, [[0], [4]]),
    ([b"1 0:1\n", b"2 5:1\n"], "auto", 6, [[0], [5]]),
    ([b"1 1:1\n", b"2 0:1 5:1\n"], "auto", 6, [[1], [0, 5]]),
    ([b"1 1:1\n", b"2 5:1\n"], True, 6, [[1], [5]]),
    ([b"1 1:1\n", b"2 5:1\n"], False, 5, [[0], [4]]),
    ([b"1 2:1\n", b"# none\n"], "auto", 2, [[1], []]),
    ([b"# none\n", b""], "auto", 0, [[], []]),
])
def test_one_column_count_and_one_zero_based_rule(tmp_path, texts, zero_based, columns,
                                                  first_columns):
    out = tallow.read_examples_files(write(tmp_path, texts), zero_based=zero_based)
    assert len(out) == 2 * len(texts)
    for X, want in zip(out[::2], first_columns):
        assert X.shape[1] == columns
        assert list(X.indices) == want
    # File objects too, and a list of one reads as read_examples does.
    again = tallow.read_examples_files([io.BytesIO(t) for t in texts], zero_based=zero_based)
    for X, Y in zip(out[::2], again[::2]):
        assert (X != Y).nnz == 0 and X.shape == Y.shape
    alone = tallow.read_examples(io.BytesIO(texts[0]), zero_based=zero_based)
    one = tallow.read_examples_files([io.BytesIO(texts[0])], zero_based=zero_based)
    assert (alone[0] != one[0]).nnz == 0 and alone[0].shape == one[0].shape


def test_a_binary_file_beside_text_files_keeps_its_columns(tmp_path):
    binary = tmp_path / "set.bin"
    tallow.write_examples(binary, np.array([[0.0, 0.0, 2.0]]), [1], binary=True)
    text = tmp_path / "set.dat"
    text.write_bytes(b"1 0:1\n")
    Xb, _, Xt, _ = tallow.read_examples_files([binary, text])
    assert list(Xb.indices) == [2] and list(Xt.indices) == [0]
    assert Xb.shape == Xt.shape == (1, 3)


def test_n_features_ranges_and_what_is_returned(tmp_path):
    paths = write(tmp_path, [b"1 qid:4 cost:2 1:1\n-1 2:1\n", b"-1 3:1\n1 qid:7 1:1\n"])
    out = tallow.read_examples_files(paths, n_features=10, query_id=True, cost=True)
    assert len(out) == 8 and all(X.shape[1] == 10 for X in out[::4])
    assert list(out[2]) == [4, 0] and list(out[3]) == [2, 1] and list(out[6]) == [0, 7]
    with pytest.raises(ValueError, match="n_features is 2, but the file has 3 columns"):
        tallow.read_examples_files(paths, n_features=2)
    # The same range of every file, zero-based as a part is.
    parts = tallow.read_examples_files(paths, n_features=5, offset=3, length=0)
    assert [list(y) for y in parts[1::2]] == [[-1], [1]]
    assert [list(X.indices) for X in parts[::2]] == [[2], [1]]
    with pytest.raises(ValueError, match="n_features is required"):
        tallow.read_examples_files(paths, offset=3)
    assert tallow.read_examples_files([]) == ()
    with pytest.raises(TypeError, match="list of files"):
        tallow.read_examples_files(str(paths[0]))


@pytest.mark.parametrize("zero_based", ["auto", True, False])
@pytest.mark.parametrize("n_features", [None, 200])
def test_as_the_scikit_learn_loader_reads_them(tmp_path, rng, zero_based, n_features):
    _, load_files, _ = scikit_learn_format_io()
    # Query ids behind the label, on every line, as that loader takes them.
    texts = []
    for k in range(3):
        lines = [f"{line.partition(' ')[0]} qid:{i} {line.partition(' ')[2]}".rstrip()
                 for i, line in enumerate(generate(rng, 50 + 20 * k, zero_based=(k == 1),
                                                   features=40 + 30 * k).splitlines())]
        texts.append(("\n".join(lines) + "\n").encode())
    if zero_based is False:
        texts[1] = texts[0]  # no feature 0 where features start at 1
    paths = write(tmp_path, texts)
    ours = tallow.read_examples_files(paths, n_features=n_features, zero_based=zero_based,
                                      query_id=True)
    theirs = load_files([str(p) for p in paths], n_features=n_features,
                                          zero_based=zero_based, query_id=True)
    assert len(ours) == len(theirs)
    for k in range(0, len(ours), 3):
        assert ours[k].shape == theirs[k].shape
        assert (ours[k] != theirs[k]).nnz == 0
        np.testing.assert_array_equal(ours[k + 1], theirs[k + 1])
        np.testing.assert_array_equal(ours[k + 2], theirs[k + 2])

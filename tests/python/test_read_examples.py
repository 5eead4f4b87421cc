"""read_examples against the reference reader, on generated files of every kind."""
import pathlib
import struct

import numpy as np
import pytest
import scipy.sparse as sp

import tallow
from conftest import (assert_binary_read_as, assert_read_as, big_example_text, binary_set, generate,
                      reference_arrays, reference_read)

KINDS = [
    dict(),
    dict(zero_based=True),
    dict(qid=True),
    dict(cost=True),
    dict(qid=True, cost=True, comments=True),
    dict(zero_based=True, qid=True, cost=True, comments=True, odd_spacing=True),
    dict(odd_spacing=True, comments=True),
]


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: "-".join(k) or "plain")
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_matches_reference(tmp_path, rng, kind, dtype):
    text = generate(rng, 300, **kind)
    path = tmp_path / "set.dat"
    path.write_text(text)
    zb = kind.get("zero_based", False)
    X, y, qid, cost = tallow.read_examples(path, dtype=dtype, query_id=True, cost=True)
    indptr, cols, vals, labels, qids, costs = reference_arrays(reference_read(text, zb))
    assert sp.isspmatrix_csr(X) and X.dtype == dtype and X.has_sorted_indices
    assert X.shape == (len(labels), int(cols.max()) + 1)
    np.testing.assert_array_equal(X.indptr, indptr)
    np.testing.assert_array_equal(X.indices, cols)
    # Exactly the correctly rounded double of the text (or its float32).
    np.testing.assert_array_equal(X.data, vals.astype(dtype))
    assert y.dtype == np.float64 and qid.dtype == np.int64 and cost.dtype == np.float64
    np.testing.assert_array_equal(y, labels)
    np.testing.assert_array_equal(qid, qids)
    np.testing.assert_array_equal(cost, costs)


def test_doubles_are_not_passed_through_float32(tmp_path):
    path = tmp_path / "set.dat"
    path.write_text("+1 1:0.1 3:1e-40 4:123456.789012345\n")
    X, _ = tallow.read_examples(str(path))
    assert list(X.data) == [0.1, 1e-40, 123456.789012345]
    X32, _ = tallow.read_examples(str(path), dtype=np.float32)
    assert list(X32.data) == [np.float32(0.1), np.float32(1e-40), np.float32(123456.789012345)]


def test_return_shapes_and_n_features(tmp_path):
    path = tmp_path / "set.dat"
    path.write_text("+1 2:1 5:2\n-1\n")
    X, y = tallow.read_examples(path)
    assert X.shape == (2, 5)
    X, y, qid = tallow.read_examples(path, n_features=9, query_id=True)
    assert X.shape == (2, 9) and list(qid) == [0, 0]
    with pytest.raises(ValueError, match="n_features"):
        tallow.read_examples(path, n_features=4)
    assert X.toarray().tolist() == [[0, 1, 0, 0, 2, 0, 0, 0, 0], [0] * 9]


@pytest.mark.parametrize("zero_based, text, columns", [
    ("auto", "+1 0:1 3:1\n", [0, 3]),   # feature 0 occurs: zero-based
    ("auto", "+1 1:1 3:1\n", [0, 2]),   # one-based
    (True, "+1 1:1 3:1\n", [1, 3]),
    (False, "+1 1:1 3:1\n", [0, 2]),
])
def test_zero_based_modes(tmp_path, zero_based, text, columns):
    path = tmp_path / "set.dat"
    path.write_text(text)
    X, _ = tallow.read_examples(path, zero_based=zero_based)
    assert list(X.indices) == columns


def test_empty_and_comment_only_files(tmp_path):
    for text in ["", "# nothing\n# here\n"]:
        path = tmp_path / "set.dat"
        path.write_text(text)
        X, y = tallow.read_examples(path)
        assert X.shape == (0, 0) and len(y) == 0


def test_binary_file_is_told_from_its_header(tmp_path, rng):
    written, binary = binary_set(tmp_path, rng)
    assert_binary_read_as(tallow.read_examples(binary, query_id=True), written)


def binary_file(lists):
    """A binary example file of the given (feature, value) lists, label 1,
    written as they stand (no order is imposed) with their terminators."""
    n = len(lists)
    out = b"ORVL Binary Version V5.00\n" + struct.pack(f"<i{n}i", n, *[len(l) + 1 for l in lists])
    out += struct.pack(f"<{n}d{n}i{n}d", *[1.0] * n, *[0] * n, *[1.0] * n)
    for pairs in lists:
        for f, v in pairs + [(0, 0.0)]:
            out += struct.pack("<if", f, v)
    return out


@pytest.mark.parametrize("lists, dense", [
    ([[(5, 1.0), (2, 3.0)], [(1, 2.0)]], [[0, 3, 0, 0, 1], [2, 0, 0, 0, 0]]),
    ([[(4, 1.0)], [(1, 2.0), (2, 1.0)]], [[0, 0, 0, 1], [2, 1, 0, 0]]),
    ([[(2, 1.0), (2, 3.0)]], [[0, 4]]),
])
def test_binary_lists_in_any_order_give_a_sound_matrix(tmp_path, lists, dense):
    path = tmp_path / "set.bin"
    path.write_bytes(binary_file(lists))
    X, _ = tallow.read_examples(path)
    assert X.shape == (len(lists), len(dense[0]))
    in_order = all(a < b for pairs in lists for (a, _), (b, _) in zip(pairs, pairs[1:]))
    assert X.has_sorted_indices == in_order
    assert X.has_canonical_format == in_order
    np.testing.assert_array_equal(X.toarray(), dense)
    X.sort_indices()
    np.testing.assert_array_equal(X.toarray(), dense)


def test_binary_feature_beyond_the_last_pair_widens_the_matrix(tmp_path):
    path = tmp_path / "set.bin"
    path.write_bytes(binary_file([[(99999999, 1.0), (2, 1.0)]]))
    X, _ = tallow.read_examples(path)
    assert X.shape == (1, 99999999)
    assert not X.has_sorted_indices
    assert (X[0, 99999998], X[0, 1], X[0, 0]) == (1.0, 1.0, 0.0)
    X.sort_indices()
    np.testing.assert_array_equal(X.indices, [1, 99999998])
    with pytest.raises(ValueError, match="n_features is 3, but the file has 99999999 columns"):
        tallow.read_examples(path, n_features=3)


@pytest.mark.parametrize("feature", [-5, -1, -2**31])
def test_binary_feature_below_1_is_an_error(tmp_path, feature):
    path = tmp_path / "set.bin"
    path.write_bytes(binary_file([[(1, 1.0)], [(2, 1.0), (feature, 1.0)]]))
    with pytest.raises(ValueError, match=f"feature {feature} in example 1 \\(counted from 0\\), "
                                         "below 1: it has no column") as e:
        tallow.read_examples(path)
    assert e.value.filename == str(path)


def test_large_file_read_in_pieces_matches_reference(tmp_path, rng):
    text = big_example_text(rng, qid=True, comments=True)
    path = tmp_path / "big.dat"
    path.write_text(text)
    got = tallow.read_examples(path, query_id=True, cost=True)
    assert_read_as(got, reference_arrays(reference_read(text)))


def test_path_types(tmp_path):
    path = tmp_path / "set.dat"
    path.write_text("+1 1:1\n")
    for p in (path, str(path), pathlib.PurePath(path)):
        X, _ = tallow.read_examples(p)
        assert X.nnz == 1

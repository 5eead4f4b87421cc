"""write_examples through the library's writers, read back."""
import numpy as np
import pytest
import scipy.sparse as sp

import tallow

# Values that seven significant digits (the text form) give back exactly.
DENSE = np.array([[0.5, 0, -2, 0, 0],
                  [0, 0, 0, 0, 0],
                  [0, 0.125, 0, 0, 3],
                  [1, 0, 0, 0.25, 0]])
LABELS = np.array([1, -1, 0.75, 1])


@pytest.mark.parametrize("form", ["csr", "csc", "dense"])
@pytest.mark.parametrize("binary", [False, True])
def test_round_trip(tmp_path, form, binary):
    X = {"csr": sp.csr_matrix(DENSE), "csc": sp.csc_matrix(DENSE), "dense": DENSE}[form]
    path = tmp_path / "out.dat"
    qid = np.array([3, 0, 7, -2])
    tallow.write_examples(path, X, LABELS, query_id=qid, binary=binary)
    Xr, yr, qr = tallow.read_examples(path, n_features=5, query_id=True)
    np.testing.assert_array_equal(Xr.toarray(), DENSE)
    np.testing.assert_array_equal(yr, LABELS)
    np.testing.assert_array_equal(qr, qid)


def test_text_form_as_written(tmp_path):
    path = tmp_path / "out.dat"
    tallow.write_examples(path, DENSE[:2], LABELS[:2], query_id=[3, 0])
    assert path.read_text() == "+1 qid:3 1:5.000000e-01 3:-2.000000e+00\n-1\n"


def test_zero_based_round_trip(tmp_path):
    path = tmp_path / "out.dat"
    tallow.write_examples(path, DENSE, LABELS, zero_based=True)
    assert path.read_text().splitlines()[0] == "+1 0:5.000000e-01 2:-2.000000e+00"
    Xr, _ = tallow.read_examples(path, zero_based="auto")
    np.testing.assert_array_equal(Xr.toarray(), DENSE)


def test_explicit_zeros_and_unsorted_input(tmp_path):
    # A stored zero is written like any other value; columns are sorted first.
    X = sp.csr_matrix((np.array([2.0, 0.0, 1.0]), np.array([4, 0, 2]), np.array([0, 3])),
                      shape=(1, 5))
    path = tmp_path / "out.dat"
    tallow.write_examples(path, X, [1])
    assert path.read_text() == "+1 1:0.000000e+00 3:1.000000e+00 5:2.000000e+00\n"


# Sets the text reader would refuse are refused before anything is written;
# the binary form holds them. Column 99999999 is feature 100000000.
@pytest.mark.parametrize("X, y, why", [
    ([[0.5, np.nan]], [1], "the value of feature 2 is not finite"),
    ([[-np.inf, 1.0]], [1], "the value of feature 1 is not finite"),
    ([[1e39, 1.0]], [1], "the value of feature 1 is not finite"),  # beyond float32
    ([[1.0, 1.0]], [np.nan], "its label is not finite"),
    ([[1.0, 1.0]], [-np.inf], "its label is not finite"),
    (sp.csr_matrix(([1.0], [99999999], [0, 1]), shape=(1, 10**8)), [1],
     "feature 100000000 is above 99999999"),
])
def test_text_writer_refuses_what_the_reader_would_refuse(tmp_path, X, y, why):
    first = sp.csr_matrix(([1.0], [0], [0, 1]), shape=(1, np.shape(X)[1]))
    X = sp.vstack([first, sp.csr_matrix(X)]).tocsr()
    y = np.concatenate([[1.0], y])
    path = tmp_path / "out.dat"
    path.write_text("what was there\n")
    with pytest.raises(ValueError) as e:
        tallow.write_examples(path, X, y)
    assert str(e.value) == (f"{path}: example 1 (counted from 0) cannot be written as text "
                            f"that reads back the same: {why}")
    assert path.read_text() == "what was there\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.dat"]
    tallow.write_examples(tmp_path / "out.bin", X, y, binary=True)


def test_text_writer_takes_what_the_reader_takes(tmp_path):
    # The largest values that round to a finite float32, and labels at the
    # double's limit, read back.
    big = 3.4028235e38  # above the largest float32, and rounded to it
    path = tmp_path / "out.dat"
    tallow.write_examples(path, [[big, -big]], [-np.finfo(np.float64).max])
    X, y = tallow.read_examples(path)
    assert np.all(np.isfinite(X.toarray())) and y[0] == -np.finfo(np.float64).max
    # Written one lower, column 99999999 is within the limit.
    X = sp.csr_matrix(([2.0], [99999999], [0, 1]), shape=(1, 10**8))
    tallow.write_examples(path, X, [1], zero_based=True)
    assert path.read_text() == "+1 99999999:2.000000e+00\n"
    Xr, _ = tallow.read_examples(path, zero_based=True)
    assert Xr.shape == (1, 10**8) and Xr[0, 99999999] == 2.0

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

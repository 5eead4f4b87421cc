"""tallow: example files, model files and the perceptron trainer from Python.

read_examples / write_examples move example files (text or binary) to and
from scipy.sparse CSR matrices; Perceptron trains exactly as tallow_fit does
and saves the same model file; load_model reads a model file of either form.

Errors raise ValueError for malformed files (with .filename and .lineno),
OSError for system errors (with .errno and .filename) and MemoryError.
"""
import os

import numpy as np
import scipy.sparse as sp

from . import _tallow

__all__ = ["read_examples", "write_examples", "Perceptron", "Model", "load_model"]


def _path(f):
    return os.fspath(f)


def read_examples(f, n_features=None, dtype=np.float64, zero_based="auto", query_id=False,
                  cost=False):
    """Reads an example file (text or binary, told from its first bytes).

    Returns (X, y), with query_id (X, y, qid), and with cost a float64 array
    of the costs at the end. X is a CSR matrix of dtype whose column c holds
    feature c + 1 (or feature c of a zero-based file); it has as many columns
    as the highest column seen plus 1, or n_features. zero_based is True,
    False or "auto" (zero-based when feature 0 occurs in the file).
    """
    dtype = np.dtype(dtype)
    if dtype not in (np.float64, np.float32):
        raise ValueError(f"dtype must be float64 or float32, not {dtype}")
    if zero_based == "auto":
        mode = "auto"
    elif zero_based in (True, False):
        mode = "yes" if zero_based else "no"
    else:
        raise ValueError(f"zero_based must be True, False or 'auto', not {zero_based!r}")
    c = _tallow.read_csr(_path(f), mode)
    columns = c["highest_feature"]
    if n_features is not None:
        n_features = int(n_features)
        if n_features < columns:
            raise ValueError(f"n_features is {n_features}, but the file has {columns} columns")
        columns = n_features
    data = c["data"] if dtype == np.float64 else c["data"].astype(np.float32)
    rows = len(c["labels"])
    # Built from the parts, so that scipy neither copies nor re-checks them.
    X = sp.csr_matrix((rows, columns), dtype=dtype)
    indptr = c["indptr"]
    if len(data) < 2**31:
        indptr = indptr.astype(np.int32)  # scipy keeps both index arrays of one type
    X.data, X.indices, X.indptr = data, c["indices"], indptr
    # A binary file may hold a list out of order; scipy sorts it when asked.
    X.has_sorted_indices = c["sorted"]
    out = [X, c["labels"]]
    if query_id:
        out.append(c["qids"].astype(np.int64))
    if cost:
        out.append(c["costs"])
    return tuple(out)


def _as_csr(X):
    if sp.issparse(X):
        X = sp.csr_matrix(X)
    else:
        X = sp.csr_matrix(np.atleast_2d(np.asarray(X, dtype=np.float64)))
    if not X.has_sorted_indices:
        X = X.sorted_indices()
    X.sum_duplicates()
    return X


def _example_set(X, y, query_id=None):
    """The example set of X, a matrix that _as_csr made, and the labels y."""
    rows = X.shape[0]
    y = np.ascontiguousarray(y, dtype=np.float64).reshape(-1)
    if len(y) != rows:
        raise ValueError(f"X has {rows} rows but y has {len(y)} labels")
    if query_id is None:
        qids = np.zeros(rows, dtype=np.int32)
    else:
        qids = np.asarray(query_id, dtype=np.int64).reshape(-1)
        if len(qids) != rows:
            raise ValueError(f"X has {rows} rows but query_id has {len(qids)} entries")
        if np.any(qids < np.iinfo(np.int32).min) or np.any(qids > np.iinfo(np.int32).max):
            raise ValueError("query ids must fit 32 bits")
        qids = qids.astype(np.int32)
    costs = np.ones(rows)
    # No copies of arrays that already have their type.
    return _tallow.ExampleSet.from_csr(X.indptr.astype(np.int64, copy=False),
                                       X.indices.astype(np.int32, copy=False),
                                       X.data.astype(np.float64, copy=False), y, qids, costs)


def write_examples(f, X, y, zero_based=False, query_id=None, binary=False):
    """Writes X (CSR, CSC or dense) and the labels y as an example file.

    Column c is written as feature c + 1, or as c with zero_based (text form
    only). query_id, when given, holds each example's query id.
    """
    if binary and zero_based:
        raise ValueError("the binary form has no zero-based feature numbers")
    s = _example_set(_as_csr(X), y, query_id)
    _tallow.write_examples(_path(f), s, binary=binary, zero_based=bool(zero_based))


class Model:
    """A model file of any kernel: its decision values, predictions and form."""

    def __init__(self):
        self._model = None

    def _check_fitted(self):
        if getattr(self, "_model", None) is None:
            raise AttributeError(f"this {type(self).__name__} is not fitted yet")

    def decision_function(self, X):
        """The decision value of each row of X, as tallow_apply gives it."""
        self._check_fitted()
        X = _as_csr(X)
        s = _example_set(X, np.zeros(X.shape[0]))
        return self._model.decision_values(s)

    def predict(self, X):
        """+1 where the decision value is above 0, -1 where it is 0 or below,
        and NaN (no class) where it is not a number."""
        d = self.decision_function(X)
        return np.where(d > 0, 1.0, np.where(d <= 0, -1.0, np.nan))

    def score(self, X, y):
        """Accuracy of predict(X) against the labels y (a row whose decision
        value is not a number counts as wrong, as tallow_apply counts it)."""
        predicted = self.predict(X)
        y = np.asarray(y, dtype=np.float64).reshape(-1)
        if len(y) != len(predicted):
            raise ValueError(f"X has {len(predicted)} rows but y has {len(y)} labels")
        return float(np.mean(predicted == y))

    def save(self, path, binary=False):
        """Writes the model file (the text form tallow_fit writes, or the binary form)."""
        self._check_fitted()
        self._model.write(_path(path), binary=binary)

    @property
    def kernel_type(self):
        self._check_fitted()
        return self._model.kernel_type


class Perceptron(Model):
    """The perceptron exactly as tallow_fit trains it, scikit-learn style.

    Parameters: passes, the number of passes over the examples (tallow_fit's
    iteration count; a pass without a mistake ends training early).

    Attributes after fit: coef_ (1 x n_features), intercept_ (1,): the
    rule as tallow_fit's model file holds it (8 significant digits), whose
    decision is X @ coef_.T + intercept_; radius_ (R of the data),
    training_error_ (percent of the training examples the rule gets wrong,
    tallow_fit's third report line), n_iter_ (passes run).
    """

    def __init__(self, passes=1):
        super().__init__()
        self.passes = passes

    def get_params(self, deep=True):
        return {"passes": self.passes}

    def set_params(self, **params):
        for key, value in params.items():
            if key not in ("passes",):
                raise ValueError(f"invalid parameter {key!r} for {type(self).__name__}")
            setattr(self, key, value)
        return self

    def __repr__(self):
        return f"{type(self).__name__}(passes={self.passes!r})"

    def fit(self, X, y):
        """Trains on the rows of X in order, values rounded to float32 as a file stores them."""
        X = _as_csr(X)
        s = _example_set(X, y)
        t = _tallow.train(s, int(self.passes))
        # The rule as tallow_fit's model file holds it (weights and b to 8
        # significant digits), so that decision_function gives what
        # tallow_apply gives on that file and save() writes it unchanged.
        _set_linear_rule(self, t["model"].as_text_file_holds_it(), X.shape[1])
        self.radius_ = t["radius"]
        self.training_error_ = t["error_percent"]
        self.n_iter_ = t["passes_run"]
        return self


def load_model(path):
    """Reads a model file of either form: a fitted Perceptron for a linear
    model (coef_ and intercept_ set), else a Model. A damaged file raises
    ValueError, as tallow_apply refuses it."""
    m = _tallow.read_model(_path(path))
    if m.kernel_type != 0:
        out = Model()
        out._model = m
        return out
    out = Perceptron()
    _set_linear_rule(out, m, max(m.highest_feature, 0))
    return out


def _set_linear_rule(est, m, n_features):
    """coef_ and intercept_ of a linear model (the decision is X @ coef_.T
    + intercept_, intercept_ being -b of the file): n_features columns, or
    as many as the largest feature a support vector uses, which counts in
    the decision as every other does."""
    vectors = m.support_vectors()
    # The reader hands out lists whose features rise strictly from 1, so a
    # list's last column is its largest.
    for columns, _, _ in vectors:
        if len(columns):
            n_features = max(n_features, int(columns[-1]) + 1)
    coef = np.zeros(n_features, dtype=np.float64)
    for columns, values, alpha in vectors:
        np.add.at(coef, columns, alpha * values.astype(np.float64))
    est.coef_ = coef.reshape(1, -1)
    est.intercept_ = np.array([0.0 - m.b])  # b 0 gives +0
    est.n_features_in_ = n_features
    est.classes_ = np.array([-1.0, 1.0])
    est._model = m

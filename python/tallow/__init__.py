"""tallow: example files, model files and the perceptron trainer from Python.

read_examples / write_examples move example files (text or binary) to and
from scipy.sparse CSR matrices; Perceptron, a scikit-learn classifier, trains
exactly as tallow_fit does and saves the same model file; load_model reads a
model file of either form.

Errors raise ValueError for malformed files (with .filename and .lineno),
OSError for system errors (with .errno and .filename) and MemoryError.
Reading and writing files needs numpy and scipy only; Perceptron needs
scikit-learn too, imported the first time tallow.Perceptron is used.
"""
import os
from typing import Any, Optional, Tuple, Union

import numpy as np
import scipy.sparse as sp

from . import _tallow
from ._version import __version__

__all__ = ["read_examples", "write_examples", "Perceptron", "Model", "load_model", "__version__"]

PathLike = Union[str, "os.PathLike[str]"]


def _path(f: PathLike) -> str:
    return os.fspath(f)


def read_examples(f: PathLike, n_features: Optional[int] = None, dtype: Any = np.float64,
                  zero_based: Union[bool, str] = "auto", query_id: bool = False,
                  cost: bool = False) -> Tuple[Any, ...]:
    """Reads an example file (text or binary, told from its first bytes).

    Parameters
    ----------
    f : str or os.PathLike
        The file; gzip'd files are read as their contents, pipes work too.
    n_features : int, optional
        The number of columns of X (at least the highest column seen plus 1).
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of X's values.
    zero_based : bool or "auto", default "auto"
        Whether feature numbers start at 0; "auto": when feature 0 occurs.
    query_id : bool, default False
        Also return the int64 query ids.
    cost : bool, default False
        Also return the float64 costs.

    Returns
    -------
    X : scipy.sparse.csr_matrix
        Column c holds feature c + 1 (feature c of a zero-based file).
    y : numpy.ndarray
        The float64 labels.
    qid : numpy.ndarray
        With query_id only.
    cost : numpy.ndarray
        With cost only.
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
    """X as a CSR matrix whose columns rise strictly in every row. The
    caller's arrays are never written: a matrix with duplicates or columns
    out of order is copied before scipy puts it in order in place."""
    if sp.issparse(X):
        X = X.tocsr()  # a CSR matrix itself, other forms into new arrays
        if not isinstance(X, sp.csr_matrix):
            X = sp.csr_matrix(X)  # a csr_array: shares the arrays
    else:
        X = sp.csr_matrix(np.atleast_2d(np.asarray(X, dtype=np.float64)))
    if not X.has_canonical_format:
        X = X.copy()
        X.sum_duplicates()
    return X


def _csr_form(X):
    """X as a CSR matrix over the caller's arrays where X is one (dense
    arrays and other forms become one), its columns in any order."""
    if sp.issparse(X):
        X = X.tocsr()  # a CSR matrix itself, other forms into new arrays
        if not isinstance(X, sp.csr_matrix):
            X = sp.csr_matrix(X)  # a csr_array: shares the arrays
        return X
    return sp.csr_matrix(np.atleast_2d(np.asarray(X, dtype=np.float64)))


def _matrix_rows(X, for_training=False):
    """(X, rows): the CSR form of X and its rows as the library reads them,
    from the caller's own arrays where their columns rise strictly in every
    row (looked at once, on all cores). Else, and only then, a copy is put
    in order with repeated columns summed, as _as_csr does."""
    X = _csr_form(X)
    rows = _tallow.CsrRows(X.indptr, X.indices, X.data, X.shape[1], for_training)
    if not rows.canonical:
        X = X.copy()
        X.sum_duplicates()
        rows = _tallow.CsrRows(X.indptr, X.indices, X.data, X.shape[1], for_training)
    return X, rows


def _decision_values(models, X):
    """The decision values of each model for the rows of X, and whether every
    value of X is finite: in one pass over X's own arrays per model where its
    columns rise strictly in every row, else from the copy _matrix_rows puts
    in order."""
    X = _csr_form(X)
    out = [m.decision_values_matrix(X.indptr, X.indices, X.data, X.shape[1]) for m in models]
    if all(canonical for _, _, canonical in out):
        return [values for values, _, _ in out], out[0][1]
    _, rows = _matrix_rows(X)
    return [m.decision_values_rows(rows) for m in models], out[0][1]


def _csr_parts(X):
    """The arrays of X (from _as_csr) in the types ExampleSet.from_csr takes,
    converted once however many label vectors use them."""
    return (X.indptr.astype(np.int64, copy=False), X.indices.astype(np.int32, copy=False),
            X.data.astype(np.float64, copy=False))


def _example_set(X, y, query_id=None, parts=None):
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
    indptr, indices, data = _csr_parts(X) if parts is None else parts
    # No copies of arrays that already have their type.
    return _tallow.ExampleSet.from_csr(indptr, indices, data, y, qids, costs)


def write_examples(f: PathLike, X: Any, y: Any, zero_based: bool = False,
                   query_id: Any = None, binary: bool = False) -> None:
    """Writes X and the labels y as an example file.

    Refuses, before anything is written, what tallow_convert refuses: a
    label or value that is NaN or infinite, a feature above the text form's
    limit.

    Parameters
    ----------
    f : str or os.PathLike
        The file to write.
    X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
        The examples (dense, or sparse of any form; repeated columns of a
        row are written as their sum). Never changed.
    y : array-like of shape (n_samples,)
        The labels.
    zero_based : bool, default False
        Write column c as feature c (text form only) instead of c + 1.
    query_id : array-like of shape (n_samples,), optional
        Each example's query id (32 bits).
    binary : bool, default False
        The binary form instead of the text form.
    """
    if binary and zero_based:
        raise ValueError("the binary form has no zero-based feature numbers")
    s = _example_set(_as_csr(X), y, query_id)
    _tallow.write_examples(_path(f), s, binary=binary, zero_based=bool(zero_based))


class Model:
    """A model file of any kernel: its decision values, predictions and form.

    load_model gives one for a model whose kernel is not linear (and for a
    linear one when scikit-learn is missing). It pickles and copies as the
    bytes of the model's binary form.

    Attributes
    ----------
    kernel_type : int
        The kernel type of the model file's header.
    """

    def __init__(self) -> None:
        self._model = None

    def _check_fitted(self):
        if getattr(self, "_model", None) is None:
            raise AttributeError(f"this {type(self).__name__} holds no model yet")

    def decision_function(self, X: Any) -> np.ndarray:
        """The decision value of each row of X, as tallow_apply gives it.

        Parameters
        ----------
        X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
            The examples; column c is feature c + 1. Never changed.

        Returns
        -------
        numpy.ndarray of shape (n_samples,)
            float64 decision values.
        """
        self._check_fitted()
        return _decision_values([self._model], X)[0][0]

    def predict(self, X: Any) -> np.ndarray:
        """The class of each row of X, as tallow_apply counts it.

        Parameters
        ----------
        X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
            The examples.

        Returns
        -------
        numpy.ndarray of shape (n_samples,)
            +1 where the decision value is above 0, -1 where it is 0 or
            below, NaN (no class) where it is not a number.
        """
        d = self.decision_function(X)
        return np.where(d > 0, 1.0, np.where(d <= 0, -1.0, np.nan))

    def score(self, X: Any, y: Any) -> float:
        """The accuracy of predict(X) against the labels y.

        Parameters
        ----------
        X : array-like or scipy.sparse matrix of shape (n_samples, n_features)
            The examples.
        y : array-like of shape (n_samples,)
            Their labels (+1 or -1).

        Returns
        -------
        float
            The share of rows predicted right; a row whose decision value
            is not a number counts as wrong, as tallow_apply counts it.
        """
        predicted = self.predict(X)
        y = np.asarray(y, dtype=np.float64).reshape(-1)
        if len(y) != len(predicted):
            raise ValueError(f"X has {len(predicted)} rows but y has {len(y)} labels")
        return float(np.mean(predicted == y))

    def save(self, path: PathLike, binary: bool = False) -> None:
        """Writes the model file.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write.
        binary : bool, default False
            The binary form instead of the text form tallow_fit writes.
        """
        self._check_fitted()
        self._model.write(_path(path), binary=binary)

    @property
    def kernel_type(self) -> int:
        """int: The kernel type of the model file's header."""
        self._check_fitted()
        return self._model.kernel_type


def _perceptron_class():
    try:
        from ._estimator import Perceptron
    except ImportError as e:
        if getattr(e, "name", None) and e.name.split(".")[0] == "sklearn":
            raise ImportError(
                "tallow.Perceptron needs scikit-learn (Debian: python3-sklearn), which is not "
                "installed; read_examples, write_examples and load_model work without it",
                name=e.name) from e
        raise
    globals()["Perceptron"] = Perceptron
    return Perceptron


def __getattr__(name):
    # Perceptron is made on first use, so that reading and writing files
    # need not import scikit-learn.
    if name == "Perceptron":
        return _perceptron_class()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | {"Perceptron"})


def load_model(path: PathLike) -> Model:
    """Reads a model file of either form.

    Parameters
    ----------
    path : str or os.PathLike
        The model file.

    Returns
    -------
    Perceptron or Model
        A fitted Perceptron for a linear model (coef_ and intercept_ set,
        classes_ -1 and +1), else a Model; a Model for a linear one too when
        scikit-learn is not installed. A damaged file raises ValueError, as
        tallow_apply refuses it.
    """
    m = _tallow.read_model(_path(path))
    if m.kernel_type == 0:
        try:
            perceptron = _perceptron_class()
        except ImportError:
            perceptron = None
        if perceptron is not None:
            out = perceptron()
            coef, intercept = _linear_rule(m, max(m.highest_feature, 0))
            out._set_rules([m], coef, intercept, np.array([-1.0, 1.0]))
            return out
    out = Model()
    out._model = m
    return out


def _linear_rule(m, n_features):
    """coef (n,) and intercept of a linear model (the decision is X @ coef
    + intercept, intercept being -b of the file): n_features columns, or as
    many as the largest feature a support vector uses, which counts in the
    decision as every other does."""
    vectors = m.support_vectors()
    # The reader hands out lists whose features rise strictly from 1, so a
    # list's last column is its largest.
    for columns, _, _ in vectors:
        if len(columns):
            n_features = max(n_features, int(columns[-1]) + 1)
    coef = np.zeros(n_features, dtype=np.float64)
    for columns, values, alpha in vectors:
        # A list's columns are distinct, so each is added once, as np.add.at
        # would add it (0.0 + -0.0 is +0.0 either way).
        coef[columns] += alpha * values.astype(np.float64)
    return coef, 0.0 - m.b  # b 0 gives +0

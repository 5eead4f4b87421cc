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
import io
import os
from typing import Any, BinaryIO, Iterable, Optional, Tuple, Union

import numpy as np
import scipy.sparse as sp

from . import _tallow
from ._version import __version__

__all__ = ["read_examples", "read_examples_files", "write_examples", "Perceptron", "Model",
           "load_model", "train_file", "__version__"]

PathLike = Union[str, "os.PathLike[str]"]
FileLike = Union[str, "os.PathLike[str]", BinaryIO]


def _path(f: PathLike) -> str:
    return os.fspath(f)


def _is_file_object(f) -> bool:
    return not isinstance(f, (str, bytes, os.PathLike)) and (hasattr(f, "read")
                                                              or hasattr(f, "write"))


def _text_mode_refused(f, doing: str):
    if isinstance(f, io.TextIOBase):
        raise TypeError(f"{doing} needs a file object in binary mode, and this one is open in "
                        "text mode (open the file with 'rb' or 'wb', or use io.BytesIO)")


def _file_object_name(f) -> str:
    name = getattr(f, "name", None)
    return name if isinstance(name, str) else ""


def read_examples(f: FileLike, n_features: Optional[int] = None, dtype: Any = np.float64,
                  zero_based: Union[bool, str] = "auto", query_id: bool = False,
                  cost: bool = False, offset: int = 0, length: int = -1) -> Tuple[Any, ...]:
    """Reads an example file (text or binary, told from its first bytes).

    Parameters
    ----------
    f : str, os.PathLike or file object
        The file; gzip'd files are read as their contents, pipes work too. A
        file object open in binary mode (io.BytesIO too) is read from where
        it stands through its read, 8 MiB at a time, gzip'd bytes as their
        contents; one in text mode is a TypeError.
    n_features : int, optional
        The number of columns of X (at least the highest column seen plus 1).
        Required with a byte range (offset or length given), so that every
        part of a file has the same columns.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of X's values.
    zero_based : bool or "auto", default "auto"
        Whether feature numbers start at 0; "auto": when feature 0 occurs,
        and always with a byte range (a part can't see the others).
    query_id : bool, default False
        Also return the int64 query ids.
    cost : bool, default False
        Also return the float64 costs.
    offset : int, default 0
        With length, a byte range of a text file, for reading one file in
        parts side by side: the lines whose preceding line end lies in
        [offset, offset + length) are read, the first line of the file
        belonging to the range from 0. Ranges that follow each other
        without a gap hold every line exactly once; an error names the line
        as the whole file counts it. Positions count the contents of a
        gzip'd file.
    length : int, default -1
        The range's length in bytes; 0 or less: on to the end of the file.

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
    dtype, mode, offset, length = _read_arguments(dtype, zero_based, offset, length, n_features)
    c = _read_csr(f, mode, offset, length, "read_examples")
    return _matrix(c, _columns(c, n_features), dtype, query_id, cost)


def read_examples_files(files: Iterable[FileLike], n_features: Optional[int] = None,
                        dtype: Any = np.float64, zero_based: Union[bool, str] = "auto",
                        query_id: bool = False, cost: bool = False, offset: int = 0,
                        length: int = -1) -> Tuple[Any, ...]:
    """Reads several example files into matrices of one column count.

    Each file is read as read_examples reads it, but X has the same number
    of columns in all of them, and "auto" decides for all files at once: the
    text files are zero-based when feature 0 occurs in any of them.

    Parameters
    ----------
    files : iterable of str, os.PathLike or file object
        The files, as read_examples takes one.
    n_features : int, optional
        The number of columns of every X; by default the most that any file
        needs. Required with a byte range.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of the values.
    zero_based : bool or "auto", default "auto"
        Whether feature numbers start at 0; "auto": when feature 0 occurs in
        any of the files, and always with a byte range.
    query_id : bool, default False
        Also return each file's int64 query ids.
    cost : bool, default False
        Also return each file's float64 costs.
    offset : int, default 0
        The byte range of every file, as for read_examples.
    length : int, default -1
        As for read_examples.

    Returns
    -------
    tuple
        X1, y1[, qid1][, cost1], X2, y2, ... in the order of the files.
    """
    if isinstance(files, (str, bytes, os.PathLike)):
        raise TypeError("read_examples_files takes a list of files; read_examples reads one")
    dtype, mode, offset, length = _read_arguments(dtype, zero_based, offset, length, n_features)
    # "auto" is decided over all files: each is read zero-based, and shifted
    # to numbers from 1 when none holds a feature 0.
    parsed = [_read_csr(f, "yes" if mode == "auto" else mode, offset, length,
                        "read_examples_files") for f in files]
    if mode == "auto" and offset == 0 and length <= 0:
        text = [c for c in parsed if c["zero_based"]]
        if not any(np.any(c["indices"] == 0) for c in text):
            for c in text:
                c["indices"] = c["indices"] - 1
                c["highest_feature"] = max(c["highest_feature"] - 1, 0)
                c["zero_based"] = False
    columns = max([c["highest_feature"] for c in parsed], default=0)
    if n_features is not None:
        columns = max(_columns(c, n_features) for c in parsed) if parsed else int(n_features)
    out = []
    for c in parsed:
        out += _matrix(c, columns, dtype, query_id, cost)
    return tuple(out)


def _read_arguments(dtype, zero_based, offset, length, n_features):
    """The reading arguments checked: dtype, the reader's zero-based mode,
    offset and length."""
    dtype = np.dtype(dtype)
    if dtype not in (np.float64, np.float32):
        raise ValueError(f"dtype must be float64 or float32, not {dtype}")
    if isinstance(zero_based, str) and zero_based == "auto":
        mode = "auto"
    elif zero_based in (True, False):
        mode = "yes" if zero_based else "no"
    else:
        raise ValueError(f"zero_based must be True, False or 'auto', not {zero_based!r}")
    offset, length = int(offset), int(length)
    if offset < 0:
        raise ValueError(f"offset must be 0 or more, not {offset}")
    if (offset != 0 or length > 0) and n_features is None:
        raise ValueError("n_features is required when offset or length is given")
    return dtype, mode, offset, length


def _read_csr(f, mode, offset, length, doing):
    """The CSR arrays of one file (a path or a file object)."""
    if _is_file_object(f):
        _text_mode_refused(f, doing)
        if not hasattr(f, "read"):
            raise TypeError(f"{doing} needs a file object that can be read")
        return _tallow.read_csr_file_object(f.read, _file_object_name(f), mode, offset, length)
    return _tallow.read_csr(_path(f), mode, offset, length)


def _columns(c, n_features):
    """The columns of X: n_features, which must hold every column read."""
    columns = c["highest_feature"]
    if n_features is not None:
        n_features = int(n_features)
        if n_features < columns:
            raise ValueError(f"n_features is {n_features}, but the file has {columns} columns")
        columns = n_features
    return columns


def _matrix(c, columns, dtype, query_id, cost):
    """X, y and what else was asked for, from the CSR arrays of a file."""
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
    return out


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


def _comment_lines(comment) -> bytes:
    """comment as the comment lines at the top of a text file: each of its
    lines (split at \\n, \\r and \\r\\n) behind "# "."""
    if comment is None:
        return b""
    if isinstance(comment, str):
        data = comment.encode("utf-8")
    elif isinstance(comment, bytes):
        try:
            comment.decode("ascii")
        except UnicodeDecodeError as e:
            raise ValueError("comment bytes must be ASCII; other text is given as a str, "
                             "which is written as UTF-8") from e
        data = comment
    else:
        raise TypeError(f"comment must be a str or bytes, not {type(comment).__name__}")
    if b"\0" in data:
        raise ValueError("comment holds a NUL byte")
    return b"".join(b"# " + line + b"\n" for line in data.splitlines())


def write_examples(f: FileLike, X: Any, y: Any, zero_based: bool = False,
                   query_id: Any = None, binary: bool = False,
                   comment: Optional[Union[str, bytes]] = None) -> None:
    """Writes X and the labels y as an example file.

    Refuses, before anything is written, what tallow_convert refuses: a
    label or value that is NaN or infinite, a feature above the text form's
    limit (a ValueError that names the row, counted from 0).

    Parameters
    ----------
    f : str, os.PathLike or file object
        The file to write, or a file object open in binary mode (io.BytesIO
        too), which is given the bytes through its write once the whole file
        is made; one in text mode is a TypeError.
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
    comment : str or bytes, optional
        Text form only: written at the top of the file, each of its lines as
        a comment line behind "# ", which the reader passes over. A str is
        written as UTF-8; bytes must be ASCII; a NUL byte is refused.
    """
    if binary and zero_based:
        raise ValueError("the binary form has no zero-based feature numbers")
    lines = _comment_lines(comment)
    if binary and lines:
        raise ValueError("the binary form holds no comment lines")
    file_object = _is_file_object(f)
    if file_object:
        _text_mode_refused(f, "write_examples")
        if not hasattr(f, "write"):
            raise TypeError("write_examples needs a file object that can be written")
    s = _example_set(_as_csr(X), y, query_id)
    if file_object:
        _tallow.write_examples_file_object(f.write, _file_object_name(f), s, binary=binary,
                                           zero_based=bool(zero_based), comment_lines=lines)
    else:
        _tallow.write_examples(_path(f), s, binary=binary, zero_based=bool(zero_based),
                               comment_lines=lines)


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
    return _model_object(_tallow.read_model(_path(path)))


def train_file(path: PathLike, passes: int, streaming: str = "auto") -> Model:
    """Trains on the example file at path exactly as tallow_fit does.

    A set larger than the memory this process may have is not held in
    memory: the file is read once for its faults, its size and R, then again
    for each pass and for the error count. The rule is the same either way.

    Parameters
    ----------
    path : str or os.PathLike
        The example file, of either form.
    passes : int
        The number of passes (0 or less: none; a pass without a mistake
        ends training).
    streaming : {'auto', 'always', 'never'}
        'auto' reads the set again for each pass only where it would not
        fit; 'always' does so for every regular, uncompressed file; 'never'
        holds the set in memory.

    Returns
    -------
    Perceptron or Model
        The model that tallow_fit writes, as load_model reads it back. A
        fault of the file raises ValueError (OSError where it can't be
        read), as reading it does.
    """
    t = _tallow.train_file(_path(path), int(passes), streaming)
    return _model_object(t["model"].as_text_file_holds_it())


def _model_object(m):
    """A ModelFile as load_model hands it out."""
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
    decision as every other does. Made by the library in one pass over the
    support vectors, each term added to 0.0 in their order (b 0 gives +0)."""
    return m.linear_rule(n_features)

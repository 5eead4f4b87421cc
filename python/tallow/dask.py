"""tallow.dask: example files read, converted and scored block by block.

read_examples cuts one or many example files into blocks and gives (X, y)
as dask arrays whose blocks are scipy.sparse CSR matrices and numpy arrays;
each block is read by one task, on all the cores of the worker that runs
it. decision_function, predict and score apply a fitted Perceptron or a
loaded Model to such arrays block by block; write_examples writes one file
per block and convert turns many files into the other form.

Training is not here: a perceptron pass takes the examples one after the
other, each update depending on all before it, so a cluster reads, converts
and scores while training streams on one machine (tallow.Perceptron).

The files must be readable under the same paths on every worker.
"""
import glob
import operator
import os
import re
import stat
import uuid
from typing import Any, List, Optional, Sequence, Tuple, Union

import dask
import dask.array as da
import numpy as np
import scipy.sparse as sp
from dask.highlevelgraph import HighLevelGraph
from dask.utils import parse_bytes

import tallow
from . import _tallow

__all__ = ["read_examples", "decision_function", "predict", "score", "write_examples", "convert"]

PathLike = Union[str, "os.PathLike[str]"]

_WS = rb" \t\n\v\f\r"
# The header test of the binary reader: the three words with any whitespace
# between them (none too), then the version word, which ends at whitespace,
# a NUL or the file's end.
_BINARY_HEADER = re.compile(
    rb"ORVL[" + _WS + rb"]*Binary[" + _WS + rb"]*Version[" + _WS + rb"]*V5\.00(?:[" + _WS +
    rb"\0]|\Z)")
_HEADER_LINE_MAX = 199  # the binary reader skips at most this much as the header line
_PAIR = np.dtype([("feature", "<i4"), ("value", "<f4")])


def _paths(paths) -> List[str]:
    """The files of paths: one path, a glob pattern or a sequence of them."""
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    out = []
    for p in paths:
        p = os.fspath(p)
        if glob.has_magic(p):
            matched = sorted(glob.glob(p))
            if not matched:
                raise FileNotFoundError(f"no file matches {p!r}")
            out.extend(matched)
        else:
            out.append(p)
    if not out:
        raise ValueError("no files given")
    return out


def _zero_based(zero_based) -> bool:
    if zero_based not in (True, False):
        # A byte range cannot tell from the whole file whether it is
        # zero-based, so every block is told.
        raise ValueError(f"zero_based must be True or False, not {zero_based!r}")
    return bool(zero_based)


# ---------------------------------------------------------------------------
# Blocks: what each read task reads.
#
# ("whole", path)                      the file in one read (gzip'd, not a
#                                      regular file)
# ("text", path, offset, length)       the lines of a byte range
# ("binary", path, first, stop, data, n, pairs_before, pairs)
#                                      examples [first, stop) of a binary file
#                                      of n examples whose example count
#                                      starts at byte `data`
# ---------------------------------------------------------------------------

def _raise_as_whole_file(path, options, fallback):
    """Raises the error the single-process reader gives for the file (a
    block found it damaged), or ValueError(fallback) should that read
    succeed after all (the file changed under us)."""
    tallow.read_examples(path, **options)
    e = ValueError(f"{path}: {fallback}")
    e.filename, e.lineno, e.message = path, None, fallback
    raise e


def _binary_layout(path, head, size):
    """(data, n, pair_counts) of a binary example file, or None when its
    counts do not fit its size or a pair count is below 1 (the caller has
    the single-process reader name the fault)."""
    nl = head.find(b"\n", 0, _HEADER_LINE_MAX)
    data = nl + 1 if nl >= 0 else min(_HEADER_LINE_MAX, len(head))
    with open(path, "rb") as f:
        f.seek(data)
        raw = f.read(4)
        if len(raw) < 4:
            return None
        n = int(np.frombuffer(raw, "<i4")[0])
        if n < 0 or data + 4 + 24 * n > size:
            return None
        counts = np.empty(n, dtype="<i4")
        if f.readinto(counts.view(np.uint8)) != 4 * n:
            return None
    if n and counts.min() < 1:
        return None
    pairs = int(counts.sum(dtype=np.int64))
    if data + 4 + 24 * n + 8 * pairs != size:
        return None
    return data, n, counts


def _file_blocks(path, blocksize, options):
    """The read tasks of one file and their row counts (NaN where only the
    read knows)."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        return [("whole", path)], [np.nan]  # a pipe is read once, by one task
    with open(path, "rb") as f:
        head = f.read(4096)
        size = os.fstat(f.fileno()).st_size
    if head[:2] == b"\x1f\x8b":
        return [("whole", path)], [np.nan]  # a gzip stream cannot be cut by bytes
    if _BINARY_HEADER.match(head):
        layout = _binary_layout(path, head, size)
        if layout is None:
            _raise_as_whole_file(path, options, "binary example file's counts do not fit its size")
        data, n, counts = layout
        # Each example's bytes: its four array entries and its pairs.
        ends = np.cumsum(24 + 8 * counts.astype(np.int64))
        pair_ends = np.cumsum(counts, dtype=np.int64)
        blocks = max(1, -(-int(ends[-1]) // blocksize) if n else 1)
        cuts = np.searchsorted(ends, np.arange(1, blocks) * blocksize, side="right")
        bounds = [0] + [int(c) for c in cuts] + [n]
        out, rows = [], []
        for first, stop in zip(bounds[:-1], bounds[1:]):
            if stop == first and n:
                continue
            before = int(pair_ends[first - 1]) if first else 0
            pairs = int(pair_ends[stop - 1]) - before if stop > first else 0
            out.append(("binary", path, first, stop, data, n, before, pairs))
            rows.append(stop - first)
        return out, rows
    starts = range(0, max(size, 1), blocksize)
    out = [("text", path, o, blocksize if o + blocksize < size else 0) for o in starts]
    return out, [np.nan] * len(out)


def _read_binary_block(block, options):
    """Examples [first, stop) of a binary file as the single-process reader
    gives them: each list up to its first pair of feature 0, feature f in
    column f - 1."""
    _, path, first, stop, data, n, before, pairs = block
    rows = stop - first
    arrays = data + 4
    with open(path, "rb") as f:
        def read(offset, dtype, count):
            a = np.empty(count, dtype=dtype)
            f.seek(offset)
            if f.readinto(a.view(np.uint8)) != a.nbytes:
                _raise_as_whole_file(path, options, "binary example file ends early")
            return a
        counts = read(arrays + 4 * first, "<i4", rows)
        labels = read(arrays + 4 * n + 8 * first, "<f8", rows)
        qids = read(arrays + 12 * n + 4 * first, "<i4", rows)
        costs = read(arrays + 16 * n + 8 * first, "<f8", rows)
        lists = read(arrays + 24 * n + 8 * before, _PAIR, pairs)
    starts = np.zeros(rows, dtype=np.int64)
    np.cumsum(counts[:-1], out=starts[1:])
    feature = lists["feature"]
    # Each list's last pair by its count must end it; the list is read up to
    # its first feature 0, which that makes sure of.
    if rows and np.any(feature[starts + counts - 1] != 0):
        _raise_as_whole_file(path, options, "a feature list has no terminating pair")
    zeros = np.flatnonzero(feature == 0)
    ends = zeros[np.searchsorted(zeros, starts)] if rows else starts
    lengths = ends - starts
    values = lists["value"]
    if np.array_equal(lengths, counts - 1):
        # Each list ends with its count: all but the terminators.
        keep = np.ones(pairs, dtype=bool)
        keep[ends] = False
    else:
        skip = np.repeat(starts - np.concatenate(([0], np.cumsum(lengths)[:-1])), lengths)
        keep = np.arange(int(lengths.sum())) + skip
    feature, values = feature[keep], values[keep]
    n_features = options["n_features"]
    if len(feature) and (feature.min() < 1 or feature.max() > n_features):
        _raise_as_whole_file(path, options, "a feature has no column")
    indptr = np.zeros(rows + 1, dtype=np.int64)
    np.cumsum(lengths, out=indptr[1:])
    dtype = np.dtype(options["dtype"])
    X = sp.csr_matrix((rows, n_features), dtype=dtype)
    X.data = values.astype(dtype)
    # Sorted when the columns rise strictly in every row: a step from one
    # row into the next counts as rising.
    rising = feature[1:] > feature[:-1]
    row_starts = indptr[1:-1]
    rising[row_starts[(row_starts > 0) & (row_starts < len(feature))] - 1] = True
    X.has_sorted_indices = bool(rising.all())
    feature -= 1  # the columns
    X.indices = feature
    X.indptr = indptr.astype(np.int32) if len(feature) < 2**31 else indptr
    return X, labels, qids.astype(np.int64), costs


def _read_block(block, options, query_id, cost):
    """The (X, y, qid, cost) of one block; qid and cost None unless asked."""
    kind, path = block[0], block[1]
    if kind == "binary":
        X, y, q, c = _read_binary_block(block, options)
        return X, y, q if query_id else None, c if cost else None
    extra = {}
    if kind == "text":
        extra = {"offset": block[2], "length": block[3]}
    got = tallow.read_examples(path, **options, query_id=query_id, cost=cost, **extra)
    got = list(got)
    X, y = got[0], got[1]
    q = got.pop(2) if query_id else None
    c = got[2] if cost else None
    return X, y, q, c


def read_examples(paths: Any, n_features: int, blocksize: Union[int, str] = "64MiB",
                  dtype: Any = np.float64, zero_based: bool = False, query_id: bool = False,
                  cost: bool = False) -> Tuple[Any, ...]:
    """Reads example files as dask arrays, one block per byte range.

    Parameters
    ----------
    paths : str, os.PathLike or a sequence of them
        The files (text or binary, gzip'd too); a str may be a glob pattern.
        Every worker must see them under these paths.
    n_features : int
        The number of columns of X (at least the highest column of any file).
    blocksize : int or str, default "64MiB"
        The bytes of a block. A text file is cut into byte ranges, a line
        belonging to the range that holds the newline before it; a binary
        file into runs of whole examples of about that size; a gzip'd file
        (or one that is not a regular file) is one block.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The dtype of X's values.
    zero_based : bool, default False
        Whether the text files' feature numbers start at 0 (a byte range
        cannot tell, so there is no "auto").
    query_id : bool, default False
        Also return the int64 query ids.
    cost : bool, default False
        Also return the float64 costs.

    Returns
    -------
    X : dask.array.Array
        Of scipy.sparse.csr_matrix blocks, shape (rows, n_features). The
        rows of a text or gzip'd block are known only once it is read: the
        rows of X (and the length of y) show as NaN until then
        (X.compute_chunk_sizes(), or persist and count them); a binary
        file's blocks have known rows.
    y : dask.array.Array
        The float64 labels, in blocks beside X's.
    qid, cost : dask.array.Array
        With query_id and cost only.
    """
    n_features = int(n_features)
    if n_features < 0:
        raise ValueError(f"n_features must be at least 0, not {n_features}")
    dtype = np.dtype(dtype)
    if dtype not in (np.float64, np.float32):
        raise ValueError(f"dtype must be float64 or float32, not {dtype}")
    blocksize = parse_bytes(blocksize) if isinstance(blocksize, str) else int(blocksize)
    if blocksize < 1:
        raise ValueError(f"blocksize must be at least 1 byte, not {blocksize}")
    options = {"n_features": n_features, "dtype": dtype, "zero_based": _zero_based(zero_based)}
    blocks, rows = [], []
    for path in _paths(paths):
        b, r = _file_blocks(path, blocksize, options)
        blocks += b
        rows += r
    token = uuid.uuid4().hex
    read = "tallow-read-" + token
    layers = {read: {(read, i): (_read_block, b, options, query_id, cost)
                     for i, b in enumerate(blocks)}}

    def part(name, k, width):
        name = f"{name}-{token}"
        if width is None:
            layers[name] = {(name, i): (operator.getitem, (read, i), k) for i in range(len(blocks))}
        else:
            layers[name] = {(name, i, 0): (operator.getitem, (read, i), k)
                            for i in range(len(blocks))}
        return name

    chunks = (tuple(rows),)
    names = [part("tallow-X", 0, n_features), part("tallow-y", 1, None)]
    metas = [sp.csr_matrix((0, n_features), dtype=dtype), np.empty(0, np.float64)]
    if query_id:
        names.append(part("tallow-qid", 2, None))
        metas.append(np.empty(0, np.int64))
    if cost:
        names.append(part("tallow-cost", 3, None))
        metas.append(np.empty(0, np.float64))
    out = []
    for i, (name, meta) in enumerate(zip(names, metas)):
        graph = HighLevelGraph({read: layers[read], name: layers[name]}, {read: set(), name: {read}})
        out.append(da.Array(graph, name, chunks + ((n_features,),) if i == 0 else chunks,
                            meta=meta))
    return tuple(out)


# ---------------------------------------------------------------------------
# Scoring
# ---------------------------------------------------------------------------

def _shared(model):
    """The model as one piece of the graph: scattered to every worker when
    the scheduler in use is a distributed client's, else one delayed value.
    Either way the tasks of the blocks refer to it, so it is not pickled
    with each of them."""
    client = getattr(dask.base.get_scheduler(), "__self__", None)
    try:
        from distributed import Client
    except ImportError:
        Client = None
    if Client is not None and isinstance(client, Client):
        return client.scatter(model, broadcast=True, hash=False)
    return dask.delayed(model, name="tallow-model-" + uuid.uuid4().hex, traverse=False)


def _rules(model) -> int:
    """Columns of the decision values: 1 (a vector) or one per class."""
    classes = getattr(model, "classes_", None)
    return len(classes) if classes is not None and len(classes) > 2 else 1


def _block_decision(block, model):
    k = _rules(model)
    if block.shape[0] == 0:
        return np.empty((0, k) if k > 1 else (0,), dtype=np.float64)
    return np.asarray(model.decision_function(block), dtype=np.float64)


def _predicted_dtype(model):
    classes = getattr(model, "classes_", None)
    return np.asarray(classes).dtype if classes is not None else np.dtype(np.float64)


def _block_predict(block, model):
    if block.shape[0] == 0:
        return np.empty(0, dtype=_predicted_dtype(model))
    return np.asarray(model.predict(block))


def _one_column_block(X):
    X = da.asarray(X) if not isinstance(X, da.Array) else X
    if X.ndim != 2:
        raise ValueError(f"X must be 2-D, not {X.ndim}-D")
    return X.rechunk({1: -1}) if X.numblocks[1] > 1 else X


def decision_function(model: Any, X: Any) -> Any:
    """The model's decision values of X, block by block on the workers.

    Parameters
    ----------
    model : tallow.Perceptron or tallow.Model
        A fitted estimator or a loaded model; sent to the workers once.
    X : dask.array.Array of shape (n_samples, n_features)
        Blocks of scipy.sparse matrices or numpy arrays (as read_examples
        gives them).

    Returns
    -------
    dask.array.Array
        float64, (n_samples,), or (n_samples, n_classes) for a Perceptron
        of more than two classes: each block the model's
        decision_function of X's block.
    """
    X = _one_column_block(X)
    k = _rules(model)
    m = _shared(model)
    if k > 1:
        return X.map_blocks(_block_decision, m, chunks=(X.chunks[0], (k,)), dtype=np.float64,
                            meta=np.empty((0, k), np.float64))
    return X.map_blocks(_block_decision, m, drop_axis=1, dtype=np.float64,
                        meta=np.empty(0, np.float64))


def predict(model: Any, X: Any) -> Any:
    """The model's predictions for X, block by block on the workers.

    Parameters
    ----------
    model : tallow.Perceptron or tallow.Model
        A fitted estimator or a loaded model; sent to the workers once.
    X : dask.array.Array of shape (n_samples, n_features)
        As for decision_function.

    Returns
    -------
    dask.array.Array
        (n_samples,): each block the model's predict of X's block (labels
        of classes_'s kind for a Perceptron, +1, -1 or NaN for a Model).
    """
    X = _one_column_block(X)
    dtype = _predicted_dtype(model)
    return X.map_blocks(_block_predict, _shared(model), drop_axis=1, dtype=dtype,
                        meta=np.empty(0, dtype))


def _block_hits(block, y, model):
    """(right predictions, rows) of one block."""
    y = np.asarray(y).reshape(-1)
    if len(y) != block.shape[0]:
        raise ValueError(f"X has {block.shape[0]} rows but y has {len(y)} labels")
    if block.shape[0] == 0:
        return 0, 0
    return int(np.count_nonzero(np.asarray(model.predict(block)) == y)), len(y)


def score(model: Any, X: Any, y: Any) -> float:
    """The accuracy of the model's predictions for X against y, counted
    block by block on the workers (a NaN prediction counts as wrong).

    Parameters
    ----------
    model : tallow.Perceptron or tallow.Model
        A fitted estimator or a loaded model; sent to the workers once.
    X : dask.array.Array of shape (n_samples, n_features)
        As for decision_function.
    y : dask.array.Array of shape (n_samples,)
        The labels, in blocks of X's rows (as read_examples gives them).

    Returns
    -------
    float
        The share of rows predicted right, as the model's own score gives
        it for all the rows at once.
    """
    X = _one_column_block(X)
    y = da.asarray(y) if not isinstance(y, da.Array) else y
    xs, ys = X.to_delayed().ravel(), y.to_delayed().ravel()
    if len(xs) != len(ys):
        raise ValueError(f"X has {len(xs)} blocks of rows but y has {len(ys)}")
    m = _shared(model)
    hits = [dask.delayed(_block_hits, pure=False)(xb, yb, m) for xb, yb in zip(xs, ys)]
    (counted,) = dask.compute(hits)
    right = sum(h for h, _ in counted)
    rows = sum(r for _, r in counted)
    if rows == 0:
        raise ValueError("X has no rows to score")
    return right / rows


# ---------------------------------------------------------------------------
# Writing and converting
# ---------------------------------------------------------------------------

def _write(path, X, y, query_id, cost, binary, zero_based):
    """One example file of X and y (with query ids and costs when given),
    refused as tallow.write_examples refuses it."""
    X = tallow._as_csr(X)
    rows = X.shape[0]

    def column(a, dtype, name, default):
        if a is None:
            return np.full(rows, default, dtype=dtype)
        a = np.asarray(a).reshape(-1)
        if len(a) != rows:
            raise ValueError(f"X has {rows} rows but {name} has {len(a)} entries")
        return a
    y = np.ascontiguousarray(y, dtype=np.float64).reshape(-1)
    if len(y) != rows:
        raise ValueError(f"X has {rows} rows but y has {len(y)} labels")
    q = column(query_id, np.int64, "query_id", 0).astype(np.int64)
    if np.any(q < np.iinfo(np.int32).min) or np.any(q > np.iinfo(np.int32).max):
        raise ValueError("query ids must fit 32 bits")
    c = np.ascontiguousarray(column(cost, np.float64, "cost", 1.0), dtype=np.float64)
    indptr, indices, data = tallow._csr_parts(X)
    s = _tallow.ExampleSet.from_csr(indptr, indices, data, y, q.astype(np.int32), c)
    _tallow.write_examples(os.fspath(path), s, binary=binary, zero_based=zero_based)
    return os.fspath(path)


def _outputs(outputs, count) -> List[str]:
    """count output paths: a pattern's '*' replaced by 0, 1, ..., or a list."""
    if isinstance(outputs, (str, os.PathLike)):
        pattern = os.fspath(outputs)
        if pattern.count("*") != 1:
            raise ValueError(f"the output pattern must hold one '*', not {pattern!r}")
        return [pattern.replace("*", str(i)) for i in range(count)]
    out = [os.fspath(p) for p in outputs]
    if len(out) != count:
        raise ValueError(f"{count} outputs are needed, {len(out)} given")
    if len(set(out)) != len(out):
        raise ValueError("the outputs must be distinct")
    return out


def _check_form(binary, zero_based):
    if binary and zero_based:
        raise ValueError("the binary form has no zero-based feature numbers")


def write_examples(outputs: Any, X: Any, y: Any, query_id: Any = None, cost: Any = None,
                   binary: bool = False, zero_based: bool = False,
                   compute: bool = True) -> Any:
    """Writes one example file per block of rows, on the workers.

    Parameters
    ----------
    outputs : str or sequence of str
        A pattern whose '*' becomes the block's number (0, 1, ...), or one
        path per block.
    X : dask.array.Array of shape (n_samples, n_features)
        Blocks of scipy.sparse matrices or numpy arrays.
    y : dask.array.Array of shape (n_samples,)
        The labels, in blocks of X's rows.
    query_id, cost : dask.array.Array, optional
        Each example's query id (32 bits) and cost, in blocks of X's rows.
    binary : bool, default False
        The binary form instead of the text form.
    zero_based : bool, default False
        Write column c as feature c (text form only) instead of c + 1.
    compute : bool, default True
        Write now, else return the delayed writes.

    Returns
    -------
    list of str or list of dask.delayed.Delayed
        The files written, in block order. Each is refused before anything is
        written as tallow.write_examples refuses it.
    """
    _check_form(binary, zero_based)
    X = _one_column_block(X)
    parts = [X.to_delayed().ravel()]
    for a in (y, query_id, cost):
        if a is None:
            parts.append([None] * len(parts[0]))
            continue
        a = da.asarray(a) if not isinstance(a, da.Array) else a
        d = a.to_delayed().ravel()
        if len(d) != len(parts[0]):
            raise ValueError(f"X has {len(parts[0])} blocks of rows but an array beside it "
                             f"has {len(d)}")
        parts.append(d)
    paths = _outputs(outputs, len(parts[0]))
    writes = [dask.delayed(_write, pure=False)(p, xb, yb, qb, cb, binary, bool(zero_based))
              for p, xb, yb, qb, cb in zip(paths, *parts)]
    return list(dask.compute(*writes)) if compute else writes


def _convert_file(path, output, binary, zero_based):
    X, y, q, c = tallow.read_examples(path, zero_based=zero_based, query_id=True, cost=True)
    return _write(output, X, y, q, c, binary, zero_based and not binary)


def convert(paths: Any, outputs: Any, binary: bool = True, zero_based: bool = False,
            compute: bool = True) -> Any:
    """Converts many example files to the other form, one task per file.

    Parameters
    ----------
    paths : str, os.PathLike or a sequence of them
        The files (text or binary, gzip'd too); a str may be a glob pattern.
    outputs : str or sequence of str
        A pattern whose '*' becomes the file's number (0, 1, ... in the
        order of paths), or one path per file.
    binary : bool, default True
        Write the binary form, else the text form.
    zero_based : bool, default False
        Whether the text files' feature numbers start at 0; text is then
        written zero-based too, and binary files as their form has it
        (feature = column + 1).
    compute : bool, default True
        Convert now, else return the delayed conversions.

    Returns
    -------
    list of str or list of dask.delayed.Delayed
        The files written, with every example's label, query id, cost and
        pairs. One output per block instead: write_examples of what
        read_examples(..., query_id=True, cost=True) gives.
    """
    files = _paths(paths)
    zero_based = _zero_based(zero_based)
    out = _outputs(outputs, len(files))
    if set(out) & set(files):
        raise ValueError("an output is one of the files to convert")
    tasks = [dask.delayed(_convert_file, pure=False)(p, o, binary, zero_based)
             for p, o in zip(files, out)]
    return list(dask.compute(*tasks)) if compute else tasks

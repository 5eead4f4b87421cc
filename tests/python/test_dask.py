"""tallow.dask on a local cluster of two worker processes: every block as the
single-process reader gives its rows, the same errors, scoring and writing
block by block as the estimator and the writer do all at once."""
import gzip
import logging
import os
import random
import struct
import subprocess
import sys

import dask
import numpy as np
import pytest
import scipy.sparse as sp
from distributed import Client, LocalCluster

import tallow
import tallow.dask as td
from conftest import CLASS_LABELS, generate

N = 64  # n_features of every read here (the generator's features are 1..60)


@pytest.fixture(scope="module")
def client():
    # The workers' nannies set variables (MALLOC_TRIM_THRESHOLD_, OMP_NUM_THREADS, ...)
    # in this process's environment, which the children of later tests would inherit.
    saved = dict(os.environ)
    try:
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
                Client(cluster) as c:
            yield c
    finally:
        os.environ.clear()
        os.environ.update(saved)


def binary_bytes(examples, counts=None, after=b""):
    """A binary example file of examples (label, qid, cost, pairs), each list
    given with its terminator (or without, to damage it); counts overrides
    the pair counts."""
    counts = [len(p) for *_, p in examples] if counts is None else counts
    out = b"ORVL Binary Version V5.00\n" + struct.pack("<i", len(examples))
    out += struct.pack(f"<{len(examples)}i", *counts)
    out += struct.pack(f"<{len(examples)}d", *[e[0] for e in examples])
    out += struct.pack(f"<{len(examples)}i", *[e[1] for e in examples])
    out += struct.pack(f"<{len(examples)}d", *[e[2] for e in examples])
    for *_, pairs in examples:
        out += b"".join(struct.pack("<if", f, v) for f, v in pairs)
    return out + after


@pytest.fixture(scope="module")
def files(tmp_path_factory, program):
    """Three generated text files with query ids, costs and comments, each
    also in the binary form (made by tallow_convert) and gzip'd."""
    d = tmp_path_factory.mktemp("dask")
    rng = random.Random(7)
    out = {"text": [], "binary": [], "text.gz": [], "binary.gz": []}
    for i, rows in enumerate((60, 1, 35)):
        text = d / f"part{i}.dat"
        text.write_text(generate(rng, rows, qid=True, cost=True, comments=True, labels=CLASS_LABELS))
        binary = d / f"part{i}.bin"
        subprocess.run([program("tallow_convert"), "--to", "binary", str(text), str(binary)],
                       check=True)
        out["text"].append(str(text))
        out["binary"].append(str(binary))
        for form in ("text", "binary"):
            z = d / f"part{i}.{form}.gz"
            z.write_bytes(gzip.compress(pathlib_bytes(out[form][-1])))
            out[form + ".gz"].append(str(z))
    return out


def pathlib_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@pytest.fixture(scope="module")
def program():
    # The module-scoped twin of conftest's program fixture.
    bin_dir = os.environ.get("TALLOW_BIN_DIR",
                             os.path.join(os.path.dirname(__file__), "../../build/bin"))

    def path(name):
        p = os.path.join(bin_dir, name)
        if not os.access(p, os.X_OK):
            pytest.skip(f"{name} is not built")
        return p
    return path


def whole(paths, n_features=N, **options):
    """X, y, qid, cost of the files read one by one in this process, stacked."""
    parts = [tallow.read_examples(p, n_features=n_features, query_id=True, cost=True, **options)
             for p in paths]
    return (sp.vstack([p[0] for p in parts], format="csr"),
            *[np.concatenate([p[k] for p in parts]) for k in (1, 2, 3)])


def computed_blocks(*arrays):
    """The blocks of arrays (one list per array), read once each."""
    delayed = [a.to_delayed().ravel() for a in arrays]
    got = dask.compute(*[d for ds in delayed for d in ds])
    n = len(delayed[0])
    return [list(got[i * n:(i + 1) * n]) for i in range(len(arrays))]


def assert_blocks_are_rows_of(blocks, reference, dtype=np.float64):
    Xs, ys, qs, cs = blocks
    X, y, q, c = reference
    at = 0
    for Xb, yb, qb, cb in zip(Xs, ys, qs, cs):
        rows = Xb.shape[0]
        want = X[at:at + rows]
        assert sp.isspmatrix_csr(Xb) and Xb.dtype == dtype and Xb.shape == (rows, N)
        np.testing.assert_array_equal(Xb.indptr, want.indptr)
        np.testing.assert_array_equal(Xb.indices, want.indices)
        np.testing.assert_array_equal(Xb.data, want.data)
        assert Xb.has_sorted_indices == want.has_sorted_indices
        for got, expected in ((yb, y), (qb, q), (cb, c)):
            np.testing.assert_array_equal(got, expected[at:at + rows])
        at += rows
    assert at == X.shape[0]


@pytest.mark.parametrize("form, blocksize, dtype, blocks", [
    ("binary", 300, np.float64, (10, 40)),     # a few examples a block
    ("binary", 1, np.float32, (96, 96)),       # one example a block
    ("binary", 10**9, np.float64, (3, 3)),     # one block a file
    ("text.gz", 50, np.float64, (3, 3)),       # a gzip stream is one block
    ("binary.gz", 50, np.float64, (3, 3)),
    ("text", 64, np.float64, None),            # lines longer than a block: empty blocks
    ("text", 1000, np.float32, None),
    ("text", 10**9, np.float64, None),
])
def test_every_block_holds_the_rows_the_single_process_reader_gives(client, files, form, blocksize,
                                                                    dtype, blocks):
    paths = files[form]
    X, y, q, c = td.read_examples(paths, N, blocksize=blocksize, dtype=dtype, query_id=True,
                                  cost=True)
    if blocks is None:  # byte ranges
        blocks = (sum(-(-os.path.getsize(p) // blocksize) for p in paths),) * 2
    assert blocks[0] <= X.numblocks[0] <= blocks[1] and X.numblocks[1] == 1
    assert y.numblocks == q.numblocks == c.numblocks == (X.numblocks[0],)
    got = computed_blocks(X, y, q, c)
    if blocksize == 64:
        assert any(b.shape[0] == 0 for b in got[0])  # ranges in which no line starts
    reference = whole(paths, dtype=dtype)
    assert_blocks_are_rows_of(got, reference, dtype)
    if form == "binary":
        # Whole examples a block: the rows are known before anything is read.
        assert X.shape == (96, N) and X.chunks[0] == tuple(b.shape[0] for b in got[0])
    else:
        assert np.isnan(X.shape[0]) and X.shape[1] == N


def test_one_path_a_glob_and_x_y_alone(client, files):
    pattern = os.path.join(os.path.dirname(files["text"][0]), "part*.dat")
    X, y = td.read_examples(pattern, N, blocksize=500)
    Xs, ys = computed_blocks(X, y)
    reference = whole(sorted(files["text"]))
    np.testing.assert_array_equal(np.concatenate(ys), reference[1])
    assert (sp.vstack(Xs) != reference[0]).nnz == 0
    X, y = td.read_examples(files["binary"][0], N)
    assert X.shape == (60, N) and X.numblocks == (1, 1)


@pytest.mark.parametrize("examples", [
    # Lists out of order, a feature 0 inside a list (it ends the list), a
    # list of the terminator alone, a feature at the last column.
    [(1.0, 3, 1.0, [(5, 1.5), (2, -1.0), (0, 0.0)]),
     (-1.0, 0, 2.5, [(3, 1.0), (0, 0.0), (7, 9.0), (0, 0.0)]),
     (1.0, -4, 1.0, [(0, 0.0)]),
     (-1.0, 2**31 - 1, 0.5, [(1, 0.25), (N, 2.0), (0, 0.0)]),
     (1.0, 1, 1.0, [(2, 1.0), (4, 1.0), (0, 0.0)])],
    [(1.0, 0, 1.0, [(0, 0.0)])] * 3,
    [],
], ids=["odd-lists", "empty-lists", "no-examples"])
@pytest.mark.parametrize("blocksize", [1, 60, 10**6])
def test_binary_lists_as_they_stand(client, tmp_path, examples, blocksize):
    path = tmp_path / "odd.bin"
    path.write_bytes(binary_bytes(examples))
    X, y, q, c = td.read_examples(path, N, blocksize=blocksize, query_id=True, cost=True)
    assert X.shape == (len(examples), N)
    assert_blocks_are_rows_of(computed_blocks(X, y, q, c), whole([str(path)]))


GOOD = (1.0, 0, 1.0, [(1, 1.0), (0, 0.0)])


@pytest.mark.parametrize("data", [
    binary_bytes([GOOD] * 3 + [(1.0, 0, 1.0, [(1, 1.0), (2, 1.0)])] + [GOOD] * 3),
    binary_bytes([GOOD] * 4 + [(1.0, 0, 1.0, [(2, 1.0), (-3, 1.0), (0, 0.0)])] + [GOOD]),
    # Both faults: the terminator is the one reported, as the whole file's read has it.
    binary_bytes([(1.0, 0, 1.0, [(-3, 1.0), (0, 0.0)])] + [GOOD] * 4 + [(1.0, 0, 1.0, [(2, 1.0)])]),
    binary_bytes([GOOD] * 5 + [(1.0, 0, 1.0, [(N + 1, 1.0), (0, 0.0)])]),
    binary_bytes([GOOD] * 4)[:-3],
    binary_bytes([GOOD] * 4, after=b"\0"),
    binary_bytes([GOOD] * 4, counts=[2, 2, 0, 4]),
    binary_bytes([GOOD] * 2)[:30] + struct.pack("<i", -1),
    b"ORVL Binary Version V5.00\n\x02\x00",
], ids=["no-terminator", "below-1", "both", "above-n_features", "truncated", "bytes-after",
        "count-0", "negative-count", "cut-in-count"])
def test_a_damaged_binary_file_raises_what_the_single_process_reader_raises(client, tmp_path,
                                                                           data):
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    with pytest.raises(ValueError) as single:
        tallow.read_examples(path, n_features=N)
    with pytest.raises(ValueError) as cluster:
        X, y = td.read_examples(str(path), N, blocksize=1)
        dask.compute(X, y)
    assert str(cluster.value) == str(single.value)
    for attribute in ("filename", "lineno"):
        assert getattr(cluster.value, attribute, None) == getattr(single.value, attribute, None)


def test_a_bad_line_in_one_block_raises_the_single_process_error(client, tmp_path):
    rng = random.Random(3)
    lines = generate(rng, 90, comments=True).splitlines()
    bad = next(i for i in range(60, len(lines)) if "#" not in lines[i])
    lines[bad] = lines[bad] + " 3:x"
    path = tmp_path / "bad.dat"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(ValueError) as single:
        tallow.read_examples(path, n_features=N, zero_based=False)
    X, y = td.read_examples(str(path), N, blocksize=400)
    assert X.numblocks[0] > 4
    with pytest.raises(ValueError) as cluster:
        dask.compute(X, y)
    assert str(cluster.value) == str(single.value)
    assert (cluster.value.filename, cluster.value.lineno) == (str(path), bad + 1)
    assert single.value.lineno == bad + 1


def test_files_that_cannot_be_read_as_blocks(client, tmp_path):
    with pytest.raises(FileNotFoundError):
        td.read_examples(tmp_path / "missing.dat", N)
    with pytest.raises(FileNotFoundError):
        td.read_examples(str(tmp_path / "none*.dat"), N)
    (tmp_path / "a.dat").write_text("+1 1:1\n")
    for bad in (dict(zero_based="auto"), dict(blocksize=0), dict(dtype=np.int32)):
        with pytest.raises(ValueError):
            td.read_examples(tmp_path / "a.dat", N, **bad)


def three_class_model(tmp_path):
    rng = random.Random(11)
    path = tmp_path / "three.dat"
    path.write_text(generate(rng, 150, labels=("1", "2", "3")))
    X, y = tallow.read_examples(path, n_features=N)
    return tallow.Perceptron(passes=4).fit(X, y.astype(int).astype(str)), str(path), "1 2 3"


def two_class_model(tmp_path, files):
    X, y = tallow.read_examples(files["text"][0], n_features=N)
    return tallow.Perceptron(passes=3).fit(X, y), files["binary"], None


def kernel_model(tmp_path, files):
    # A polynomial kernel (s a.b + r)^d with d 2: not linear, so a Model.
    path = tmp_path / "poly.mod"
    path.write_text("Orvalinde Version V5.00\n1 # kernel type\n2 # kernel parameter -d \n"
                    "1 # kernel parameter -g \n0.5 # kernel parameter -s \n1 # kernel parameter -r \n"
                    "empty# kernel parameter -u \n60 # highest feature index \n"
                    "2 # number of training documents \n3 # number of support vectors plus 1 \n"
                    "0.25 # b\n0.5 1:1 7:-2 \n-0.75 3:0.5 60:1 \n")
    model = tallow.load_model(path)
    assert type(model) is tallow.Model
    return model, files["text"], None


def saved_linear_model(tmp_path, files):
    est, paths, _ = two_class_model(tmp_path, files)
    est.save(tmp_path / "lin.mod")
    return tallow.load_model(tmp_path / "lin.mod"), paths, None


@pytest.mark.parametrize("make", ["two-class", "three-class", "kernel", "loaded-linear"])
def test_scores_block_by_block_as_the_model_scores_all_rows(client, tmp_path, files, make):
    if make == "three-class":
        model, paths, _ = three_class_model(tmp_path)
        paths = [paths]
    else:
        model, paths, _ = {"two-class": two_class_model, "kernel": kernel_model,
                           "loaded-linear": saved_linear_model}[make](tmp_path, files)
    # A loaded linear model takes as many columns as its file names.
    n = getattr(model, "n_features_in_", N)
    # Small blocks, some of them empty for text.
    X, y = td.read_examples(paths, n, blocksize=200 if paths[0].endswith(".dat") else 500)
    Xall, yall, _, _ = whole(paths, n)
    if make == "three-class":
        yall = yall.astype(int).astype(str)
        y = y.map_blocks(lambda b: b.astype(int).astype(str), dtype=yall.dtype)
    d, p = dask.compute(td.decision_function(model, X), td.predict(model, X))
    np.testing.assert_array_equal(d, model.decision_function(Xall))
    np.testing.assert_array_equal(p, model.predict(Xall))
    assert p.dtype == model.predict(Xall).dtype
    assert td.score(model, X, y) == model.score(Xall, yall)


class CountedModel:
    """A model that counts, in a file, the times it is unpickled."""

    def __init__(self, model, log):
        self.model, self.log = model, log

    def __getstate__(self):
        return self.model, self.log

    def __setstate__(self, state):
        self.model, self.log = state
        with open(self.log, "a") as f:
            f.write(f"{os.getpid()}\n")

    def decision_function(self, X):
        return self.model.decision_function(X)

    def predict(self, X):
        return self.model.predict(X)


def test_the_model_goes_to_each_worker_once_not_with_each_block(client, tmp_path, files):
    est, paths, _ = two_class_model(tmp_path, files)
    log = tmp_path / "unpickled.txt"
    log.write_text("")
    X, y = td.read_examples(paths, N, blocksize=300)
    assert X.numblocks[0] >= 8
    d = td.decision_function(CountedModel(est, str(log)), X).compute()
    np.testing.assert_array_equal(d, est.decision_function(whole(paths)[0]))
    unpickled = log.read_text().split()
    assert 1 <= len(unpickled) <= 2 and len(set(unpickled)) == len(unpickled)


def test_without_a_distributed_client_the_model_is_one_task(tmp_path, files):
    est, paths, _ = two_class_model(tmp_path, files)
    X, y = td.read_examples(paths, N, blocksize=300)
    with dask.config.set(scheduler="sync"):
        d = td.decision_function(est, X)
        holding = [k for k, v in dict(d.__dask_graph__()).items() if v is est]
        assert len(holding) == 1
        np.testing.assert_array_equal(d.compute(), est.decision_function(whole(paths)[0]))
        assert td.score(est, X, y) == est.score(*whole(paths)[:2])


@pytest.mark.parametrize("form", [dict(binary=False), dict(binary=True),
                                  dict(binary=False, zero_based=True)], ids=["text", "binary",
                                                                             "zero-based"])
def test_one_file_per_block_as_the_writer_writes_those_rows(client, tmp_path, files, form):
    X, y, q = td.read_examples(files["binary"], N, blocksize=700, query_id=True)
    outputs = td.write_examples(str(tmp_path / "out-*.x"), X, y, query_id=q, **form)
    Xs, ys, qs = computed_blocks(X, y, q)
    assert outputs == [str(tmp_path / f"out-{i}.x") for i in range(len(Xs))]
    for out, Xb, yb, qb in zip(outputs, Xs, ys, qs):
        single = tmp_path / "single.x"
        tallow.write_examples(single, Xb, yb, query_id=qb, **form)
        assert pathlib_bytes(out) == pathlib_bytes(single), out


def test_costs_and_query_ids_are_written_with_the_blocks(client, tmp_path, files):
    X, y, q, c = td.read_examples(files["binary"], N, blocksize=500, query_id=True, cost=True)
    outputs = td.write_examples([str(tmp_path / f"{i}.bin") for i in range(X.numblocks[0])],
                                X, y, query_id=q, cost=c, binary=True)
    assert_blocks_are_rows_of(computed_blocks(*td.read_examples(outputs, N, query_id=True,
                                                                 cost=True)),
                              whole(files["binary"]))


@pytest.mark.parametrize("source, binary", [("text", True), ("binary", False), ("text.gz", True)])
def test_converts_each_file_as_tallow_convert_does(client, tmp_path, files, program, source,
                                                   binary):
    outputs = td.convert(files[source], str(tmp_path / "c*.out"), binary=binary)
    assert len(outputs) == 3
    for path, out in zip(files[source], outputs):
        expected = tmp_path / "expected.out"
        subprocess.run([program("tallow_convert"), "--to", "binary" if binary else "text", path,
                        str(expected)], check=True)
        assert pathlib_bytes(out) == pathlib_bytes(expected), out


def test_writing_refuses_what_the_writer_refuses(client, tmp_path, files):
    X, y = td.read_examples(files["text"], N, blocksize=700)
    with pytest.raises(ValueError, match="one '\\*'"):
        td.write_examples(str(tmp_path / "out.dat"), X, y)
    with pytest.raises(ValueError, match="zero-based"):
        td.write_examples(str(tmp_path / "o*.bin"), X, y, binary=True, zero_based=True)
    bad = y.map_blocks(lambda b: np.where(np.arange(len(b)) == 0, np.nan, b), dtype=float)
    with pytest.raises(ValueError) as cluster:
        td.write_examples(str(tmp_path / "o*.dat"), X, bad)
    with pytest.raises(ValueError) as single:
        tallow.write_examples(tmp_path / "one.dat", sp.csr_matrix((1, N)), [np.nan])
    # Whichever block is written first refuses its first row.
    assert cluster.value.message == single.value.message
    assert cluster.value.filename in {str(tmp_path / f"o{i}.dat") for i in range(X.numblocks[0])}
    assert str(cluster.value) == str(single.value).replace(single.value.filename,
                                                           cluster.value.filename)
    with pytest.raises(ValueError, match="one of the files"):
        td.convert(files["text"][:1], files["text"][:1])


def test_importing_tallow_imports_no_dask():
    code = "import sys, tallow; tallow.read_examples; print(any(m.split('.')[0] in ('dask', " \
           "'distributed') for m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "False"

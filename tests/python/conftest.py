"""Shared pieces of the package's tests: the built programs, an
independent reader of the text example format to compare against, and the
leak check of the address sanitizer build."""
import ctypes
import gc
import os
import random
import re
import sys
import tempfile

import numpy as np
import pytest

import tallow

BIN_DIR = os.environ.get("TALLOW_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/bin"))


@pytest.fixture
def program():
    def path(name):
        p = os.path.join(BIN_DIR, name)
        if not os.access(p, os.X_OK):
            pytest.skip(f"{name} is not built")
        return p
    return path


_WS = " \t\n\v\f\r"


def reference_read(text, zero_based=False):
    """Reads the text example format line by line, in plain Python (float()
    rounds correctly). Returns rows of (label, qid, cost, [(column, value)])."""
    rows = []
    first = 0 if zero_based else 1
    for line in text.split("\n"):
        if line.startswith("#"):
            continue
        line = line.split("#", 1)[0].split("\0", 1)[0]
        items = re.split(r"[ \t\n\v\f\r]+", line.strip(_WS))
        if items == [""]:
            continue  # the end of the file (the generator writes no empty lines)
        label = float(re.match(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?", items[0]).group(0))
        qid, cost, pairs = 0, 1.0, []
        for item in items[1:]:
            if item.startswith("qid:"):
                qid = int(item[4:])
            elif item.startswith("cost:"):
                cost = float(item[5:])
            else:
                f, v = item.split(":")
                pairs.append((int(f) - first, float(v)))
        rows.append((label, qid, cost, pairs))
    return rows


def reference_arrays(rows):
    indptr = np.cumsum([0] + [len(r[3]) for r in rows])
    cols = np.array([c for r in rows for c, _ in r[3]], dtype=np.int64)
    vals = np.array([v for r in rows for _, v in r[3]], dtype=np.float64)
    labels = np.array([r[0] for r in rows])
    qids = np.array([r[1] for r in rows], dtype=np.int64)
    costs = np.array([r[2] for r in rows])
    return indptr, cols, vals, labels, qids, costs


def value_text(rng):
    """A decimal whose double and float32 differ, in one of several forms."""
    kind = rng.randrange(5)
    if kind == 0:
        return f"{rng.uniform(-10, 10):.15g}"
    if kind == 1:
        return f"{rng.uniform(-1, 1):.6e}"
    if kind == 2:
        return f"{rng.randrange(1, 10**12)}e-{rng.randrange(1, 20)}"
    if kind == 3:
        return f"{rng.uniform(0, 1):.3f}"
    return f"-.{rng.randrange(1, 10**9)}E+{rng.randrange(0, 3)}"


LABELS = ("+1", "-1", "1", "-1.0", "0.25")
# Labels of two classes, for the classifier (0.25 among them makes y continuous).
CLASS_LABELS = ("+1", "-1", "1", "-1.0")


def generate(rng, examples, zero_based=False, qid=False, cost=False, comments=False,
             odd_spacing=False, features=60, labels=LABELS):
    """Text of a random example file with the given traits."""
    lines = []
    first = 0 if zero_based else 1
    for i in range(examples):
        if comments and rng.random() < 0.15:
            lines.append("# a comment line " + value_text(rng))
        n = rng.randrange(0, 12)
        feats = sorted(rng.sample(range(first, first + features), n))
        if zero_based and i == examples // 2 and first not in feats:
            feats = [first] + feats  # so that "auto" sees a feature 0
        items = [rng.choice(labels)]
        items += [f"{f}:{value_text(rng)}" for f in feats]
        if qid and rng.random() < 0.7:
            items.insert(rng.randrange(1, len(items) + 1), f"qid:{rng.randrange(-5, 10**6)}")
        if cost and rng.random() < 0.7:
            items.insert(rng.randrange(1, len(items) + 1), f"cost:{value_text(rng).lstrip('-')}")
        sep = (lambda: rng.choice([" ", "\t", "  ", " \t "])) if odd_spacing else (lambda: " ")
        line = items[0] + "".join(sep() + it for it in items[1:])
        if odd_spacing:
            line = rng.choice(["", " ", "\t"]) + line + rng.choice(["", " ", "\r", "\t "])
        if comments and rng.random() < 0.2:
            line += " # trailing 5:6 words"
        lines.append(line)
    return "\n".join(lines) + ("\n" if rng.random() < 0.5 else "")


def big_example_text(rng, **traits):
    """Text of a random example file of more than one 8 MB piece of the
    parallel reader, with a line that straddles every cut."""
    text = generate(rng, 2000, features=400, **traits)
    return (text if text.endswith("\n") else text + "\n") * 50


def assert_read_as(got, reference, dtype=np.float64):
    """got, what read_examples(..., query_id=True, cost=True) returned, holds
    exactly the reference arrays (with the values rounded to dtype)."""
    X, y, qid, cost = got
    indptr, cols, vals, labels, qids, costs = reference
    assert X.dtype == dtype and X.shape == (len(labels), int(cols.max()) + 1)
    np.testing.assert_array_equal(X.indptr, indptr)
    np.testing.assert_array_equal(X.indices, cols)
    np.testing.assert_array_equal(X.data, vals.astype(dtype))  # not passed through float32
    np.testing.assert_array_equal(y, labels)
    np.testing.assert_array_equal(qid, qids)
    np.testing.assert_array_equal(cost, costs)


def binary_set(tmp_path, rng):
    """A generated set written as text, read back and written in the binary
    form: returns (X, y, qid) as read from the text, and the binary file."""
    text = generate(rng, 200, qid=True, cost=True)
    (tmp_path / "set.dat").write_text(text)
    X, y, qid = tallow.read_examples(tmp_path / "set.dat", query_id=True)
    tallow.write_examples(tmp_path / "set.bin", X, y, query_id=qid, binary=True)
    return (X, y, qid), tmp_path / "set.bin"


def assert_binary_read_as(got, written):
    """got, what read_examples(..., query_id=True) returned for the binary
    file of binary_set, holds what was written: the binary form stores
    float32, widened for float64."""
    Xb, yb, qb = got
    X, y, qid = written
    assert Xb.dtype == np.float64
    np.testing.assert_array_equal(Xb.data, X.data.astype(np.float32).astype(np.float64))
    np.testing.assert_array_equal(Xb.indices, X.indices)
    np.testing.assert_array_equal(Xb.indptr, X.indptr)
    np.testing.assert_array_equal(yb, y)
    np.testing.assert_array_equal(qb, qid)


@pytest.fixture
def rng():
    return random.Random(20240601)


def pytest_sessionfinish(session, exitstatus):
    """Under the address sanitizer, TALLOW_LEAK_CHECK names the module's file:
    once every test has run, a leak whose allocation went through the module
    fails the run. The interpreter and numpy keep memory that they never free
    and then lose the pointers to (static types, code objects); those leaks
    are not checked here. Needs PYTHONMALLOC=malloc, so that the objects the
    module hands memory to are seen to hold it, and full stacks
    (fast_unwind_on_malloc=0), so that every allocation shows its caller."""
    module = os.environ.get("TALLOW_LEAK_CHECK")
    if not module:
        return
    gc.collect()
    check = ctypes.CDLL(None).__lsan_do_recoverable_leak_check
    with tempfile.TemporaryFile() as report:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(report.fileno(), 2)
        try:
            check()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        report.seek(0)
        text = report.read().decode(errors="replace")
    ours = [b for b in text.split("\n\n") if " leak of " in b and module in b]
    if ours:
        sys.stderr.write("leaks of the module:\n" + "\n\n".join(ours) + "\n")
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def scikit_learn_format_io():
    """scikit-learn's own loader of one file, loader of several files and
    writer for the example format, found by what they are (skips the test
    where scikit-learn is not installed)."""
    datasets = pytest.importorskip("sklearn.datasets")

    def one(prefix, suffix):
        names = [n for n in dir(datasets)
                 if n.startswith(prefix) and n.endswith(suffix) and n not in ("load_files",)
                 and len(n) > len(prefix) + len(suffix)]
        assert len(names) == 1, names
        return getattr(datasets, names[0])

    return one("load_", "_file"), one("load_", "_files"), one("dump_", "_file")

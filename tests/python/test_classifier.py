"""Perceptron as scikit-learn's conventions have a classifier: classes of
y's own kind, one rule per class beyond two, each what tallow_fit trains
on the mapped labels; fitted estimators that pickle and copy; input
checked as scikit-learn checks it; the caller's arrays never changed."""
import copy
import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

sklearn = pytest.importorskip("sklearn")
from sklearn.base import clone, is_classifier  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402

import tallow  # noqa: E402
from conftest import CLASS_LABELS, generate  # noqa: E402


def tallow_fit(program, tmp_path, labels, passes, name="fit"):
    """The model file tallow_fit writes for the rows of train.dat (the
    examples fixture) with the +1/-1 labels in place of its own."""
    lines = (tmp_path / "train.dat").read_text().splitlines()
    assert len(lines) == len(labels)
    data = tmp_path / f"{name}.dat"
    data.write_text("".join("%+d %s\n" % (label, line.split(" ", 1)[1] if " " in line else "")
                            for label, line in zip(labels, lines)))
    model = tmp_path / f"{name}.mod"
    r = subprocess.run([program("tallow_fit"), str(data), str(model), str(passes)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return model


@pytest.fixture
def examples(tmp_path, rng):
    path = tmp_path / "train.dat"
    path.write_text(generate(rng, 300, labels=CLASS_LABELS))
    X, _ = tallow.read_examples(path)
    return X


# y of several kinds for the same rows: the first of the sorted classes is
# trained as -1, the second as +1.
TWO_CLASSES = [
    ("minus one, plus one", np.array([-1.0, 1.0])),
    ("zero, one", np.array([0, 1])),
    ("strings", np.array(["no", "yes"])),
    ("objects", np.array(["cat", "dog"], dtype=object)),
    ("booleans", np.array([False, True])),
    ("three, seven", np.array([7, 3])[::-1]),
]


@pytest.mark.parametrize("name, classes", TWO_CLASSES, ids=[c[0] for c in TWO_CLASSES])
def test_two_classes_train_as_tallow_fit_on_the_mapped_labels(tmp_path, program, examples,
                                                              name, classes):
    X = examples
    pick = np.random.RandomState(3).randint(0, 2, X.shape[0])
    y = classes[pick]
    est = tallow.Perceptron(passes=4).fit(X, y)
    assert is_classifier(est)
    np.testing.assert_array_equal(est.classes_, np.sort(classes))
    est.save(tmp_path / "py.mod")
    want = tallow_fit(program, tmp_path, np.where(pick == 1, 1, -1), 4)
    assert (tmp_path / "py.mod").read_bytes() == want.read_bytes()
    d = est.decision_function(X)
    assert d.shape == (X.shape[0],)
    predicted = est.predict(X)
    assert predicted.dtype == y.dtype
    np.testing.assert_array_equal(predicted, np.sort(classes)[(d > 0).astype(int)])
    assert est.score(X, y) == np.mean(predicted == y)


def test_more_classes_train_one_rule_per_class_as_tallow_fit_does(tmp_path, program, examples):
    X = examples
    names = np.array(["red", "green", "blue", "amber"])
    index = np.random.RandomState(5).randint(0, 4, X.shape[0])
    y = names[index]
    est = tallow.Perceptron(passes=6).fit(X, y)
    np.testing.assert_array_equal(est.classes_, np.sort(names))
    assert est.coef_.shape == (4, X.shape[1]) and est.intercept_.shape == (4,)
    assert est.training_error_.shape == (4,)
    d = est.decision_function(X)
    assert d.shape == (X.shape[0], 4)
    for k, name in enumerate(est.classes_):
        want = tallow.load_model(tallow_fit(program, tmp_path, np.where(y == name, 1, -1), 6,
                                            name=name))
        np.testing.assert_array_equal(est.coef_[k], want.coef_[0])
        assert est.intercept_[k] == want.intercept_[0]
        np.testing.assert_array_equal(d[:, k], want.decision_function(X))
    np.testing.assert_array_equal(est.predict(X), est.classes_[d.argmax(axis=1)])
    with pytest.raises(ValueError, match="a model file holds one rule, and this Perceptron has 4"):
        est.save(tmp_path / "m.mod")
    assert not (tmp_path / "m.mod").exists()


def test_one_class_is_refused():
    with pytest.raises(ValueError, match="at least 2 classes.*only one class: 'a'"):
        tallow.Perceptron().fit(np.eye(3), ["a", "a", "a"])


def fitted(examples):
    X = examples
    y3 = np.arange(X.shape[0]) % 3
    return {
        "two classes": tallow.Perceptron(passes=3).fit(X, np.where(y3 == 0, "x", "y")),
        "three classes": tallow.Perceptron(passes=3).fit(X, y3),
    }


def joblib_copy(est, tmp_path):
    import joblib
    joblib.dump(est, tmp_path / "est.joblib")
    return joblib.load(tmp_path / "est.joblib")


COPIES = {
    "pickle": lambda est, tmp_path: pickle.loads(pickle.dumps(est)),
    "deepcopy": lambda est, tmp_path: copy.deepcopy(est),
    "joblib": joblib_copy,
}


@pytest.mark.parametrize("how", COPIES)
def test_copies_decide_bit_for_bit_as_the_original(tmp_path, examples, how):
    X = examples
    for name, est in fitted(X).items():
        other = COPIES[how](est, tmp_path)
        assert other is not est and type(other) is tallow.Perceptron, name
        assert other.decision_function(X).tobytes() == est.decision_function(X).tobytes(), name
        np.testing.assert_array_equal(other.predict(X), est.predict(X))
        np.testing.assert_array_equal(other.classes_, est.classes_)
        assert other.coef_.tobytes() == est.coef_.tobytes()
    # A loaded model, and a Model of another kernel, copy too.
    est = fitted(X)["two classes"]
    est.save(tmp_path / "m.mod")
    loaded = tallow.load_model(tmp_path / "m.mod")
    other = COPIES[how](loaded, tmp_path)
    assert other.decision_function(X).tobytes() == loaded.decision_function(X).tobytes()
    other.save(tmp_path / "again.mod")
    assert (tmp_path / "again.mod").read_bytes() == (tmp_path / "m.mod").read_bytes()


def test_clone_gives_an_unfitted_estimator_of_the_same_parameters(examples):
    est = fitted(examples)["three classes"]
    other = clone(est)
    assert other.get_params() == {"passes": 3}
    with pytest.raises(NotFittedError):
        other.predict(examples)


def test_cross_validation_in_processes_returns_working_estimators(examples):
    from sklearn.model_selection import cross_validate
    X = examples
    y = np.arange(X.shape[0]) % 2
    r = cross_validate(tallow.Perceptron(passes=2), X, y, cv=3, n_jobs=2, return_estimator=True)
    for est in r["estimator"]:
        assert est.predict(X).dtype == y.dtype


# Input refused as scikit-learn refuses it, in its words.
BAD_FIT = [
    ("NaN in X", [[np.nan, 1.0], [1.0, 0.0]], [0, 1], "Input X contains NaN"),
    ("inf in X", [[np.inf, 1.0], [1.0, 0.0]], [0, 1], "Input X contains infinity"),
    ("inf in a sparse X", sp.csr_matrix([[-np.inf, 1.0], [1.0, 0.0]]), [0, 1],
     "Input X contains infinity"),
    ("NaN in y", [[0.0, 1.0], [1.0, 0.0]], [0, np.nan], "Input y contains NaN"),
    ("complex X", np.array([[1j, 1.0], [1.0, 0.0]]), [0, 1], "Complex data not supported"),
    ("empty X", np.zeros((0, 2)), [], "Found array with 0 sample"),
    ("no columns", np.zeros((2, 0)), [0, 1], "Found array with 0 feature"),
    ("1-D X", [1.0, 2.0], [0, 1], "Expected 2D array, got 1D array instead"),
    ("y too short", [[0.0, 1.0], [1.0, 0.0]], [0], "inconsistent numbers of samples: \\[2, 1\\]"),
    ("continuous y", [[0.0, 1.0], [1.0, 0.0]], [0.5, 1.0], "Unknown label type: 'continuous'"),
]


@pytest.mark.parametrize("name, X, y, words", BAD_FIT, ids=[b[0] for b in BAD_FIT])
def test_fit_refuses_what_scikit_learn_refuses(name, X, y, words):
    with pytest.raises(ValueError, match=words):
        tallow.Perceptron().fit(X, y)


@pytest.mark.parametrize("passes", [-1, 2**31, 1.0, 2.5, "3", None, True])
def test_passes_is_an_integer_from_0_to_int32_max(passes):
    with pytest.raises(ValueError, match=r"'passes' parameter of Perceptron must be an int in "
                                         r"the range \[0, 2147483647\]"):
        tallow.Perceptron(passes=passes).fit(np.eye(2), [0, 1])


@pytest.mark.parametrize("passes", [0, np.int64(2), 2**31 - 1])
def test_passes_at_the_limits_are_taken(passes):
    assert tallow.Perceptron(passes=passes).fit(np.eye(2), [0, 1]).n_iter_ <= 2


def test_predict_checks_its_input():
    est = tallow.Perceptron().fit(np.eye(3), [0, 1, 1])
    for method in (est.decision_function, est.predict):
        with pytest.raises(ValueError, match="X has 2 features, but Perceptron is expecting 3"):
            method(np.zeros((4, 2)))
        with pytest.raises(ValueError, match="Input X contains NaN"):
            method([[np.nan, 0.0, 0.0]])
    with pytest.raises(ValueError, match="X has 4 features, but Perceptron is expecting 3"):
        est.score(np.zeros((1, 4)), [1])


def test_an_unfitted_estimator_says_so(tmp_path):
    est = tallow.Perceptron()
    calls = [lambda: est.decision_function(np.eye(2)), lambda: est.predict(np.eye(2)),
             lambda: est.score(np.eye(2), [0, 1]), lambda: est.save(tmp_path / "m.mod"),
             lambda: est.kernel_type]
    for call in calls:
        with pytest.raises(NotFittedError, match="This Perceptron instance is not fitted yet"):
            call()


def test_a_decision_that_is_not_a_number_predicts_the_first_class(tmp_path):
    # A model file may hold NaN weights: the rule's NaN decision is not
    # above 0, so the first class, as scikit-learn's linear classifiers have it.
    (tmp_path / "m.mod").write_text(
        "Orvalinde Version V5.00\n0 # kernel type\n1 # kernel parameter -d \n"
        "1 # kernel parameter -g \n0 # kernel parameter -s \n0 # kernel parameter -r \n"
        "empty# kernel parameter -u \n2 # highest feature index \n2 # number of training "
        "documents \n2 # number of support vectors plus 1 \n0 # b\nNaN 1:1 \n")
    est = tallow.load_model(tmp_path / "m.mod")
    d = est.decision_function(np.array([[1.0, 0.0], [0.0, 1.0]]))
    assert np.isnan(d).all()
    np.testing.assert_array_equal(est.predict(np.eye(2)), [-1.0, -1.0])


# ---------------------------------------------------------------- the caller's arrays

PATTERNS = {
    # Columns of each row: repeated in rising order, out of order, both.
    "repeats": [0, 2, 2, 1, 1, 3, 0, 3],
    "out of order": [2, 0, 3, 3, 1, 3, 3, 0],
    "both": [2, 0, 2, 1, 1, 3, 3, 3],
}


def awkward_inputs():
    """Matrices with columns repeated within a row or out of order, of
    several dtypes and layouts, each with the dense matrix it stands for
    (repeats summed)."""
    indptr = np.array([0, 3, 5, 6, 8], dtype=np.int32)
    data = np.array([1.0, 2.0, 3.0, -1.5, 0.5, 4.0, 0.25, -2.0])
    out = {}
    for pattern, columns in PATTERNS.items():
        indices = np.array(columns, dtype=np.int32)
        dense = np.zeros((4, 4))
        for r in range(4):
            for k in range(indptr[r], indptr[r + 1]):
                dense[r, indices[k]] += data[k]
        for dtype in (np.float64, np.float32):
            out[f"CSR, {pattern}, {np.dtype(dtype).name}"] = (sp.csr_matrix(
                (data.astype(dtype), indices.copy(), indptr.copy()), shape=(4, 4)), dense)
        out[f"CSR array, {pattern}"] = (sp.csr_array(
            (data.copy(), indices.copy(), indptr.copy()), shape=(4, 4)), dense)
        out[f"CSR, {pattern}, int64 indices"] = (sp.csr_matrix(
            (data.copy(), indices.astype(np.int64), indptr.astype(np.int64)), shape=(4, 4)), dense)
        out[f"CSC, {pattern}"] = (sp.csc_matrix((data.copy(), indices.copy(), indptr.copy()),
                                                shape=(4, 4)), dense.T.copy())
        rows = np.repeat(np.arange(4), np.diff(indptr))
        out[f"COO, {pattern}"] = (sp.coo_matrix((data.copy(), (rows, indices.copy())),
                                                shape=(4, 4)), dense)
    wide = np.zeros((4, 8))
    wide[:, ::2] = dense
    out["dense, every other column"] = (wide[:, ::2], dense)
    out["dense, Fortran order"] = (np.asfortranarray(dense), dense)
    out["dense, float32"] = (dense.astype(np.float32), dense)
    out["dense, int"] = (np.rint(dense * 4).astype(np.int64), np.rint(dense * 4))
    return out


def arrays_of(X):
    """Copies of every array the caller holds in X."""
    if sp.issparse(X):
        parts = [getattr(X, name) for name in ("data", "indices", "indptr", "row", "col")
                 if hasattr(X, name)]
        return [np.array(p, copy=True) for p in parts]
    return [np.array(X, copy=True)]


def assert_unchanged(X, before, what):
    after = arrays_of(X)
    assert len(after) == len(before), what
    for a, b in zip(after, before):
        assert a.dtype == b.dtype and a.tobytes() == b.tobytes(), what


def test_no_call_changes_the_callers_arrays(tmp_path):
    y = np.array([1, -1, 1, -1])
    y_before = y.copy()
    for name, (X, dense) in awkward_inputs().items():
        reference = tallow.Perceptron(passes=3).fit(dense, y)
        tallow.write_examples(tmp_path / "ref.dat", dense, y)
        reference.save(tmp_path / "ref.mod")
        model = tallow.Model()
        model._model = tallow._tallow.read_model(str(tmp_path / "ref.mod"))
        before = arrays_of(X)
        calls = {
            "fit": lambda: tallow.Perceptron(passes=3).fit(X, y),
            "decision_function": lambda: reference.decision_function(X),
            "predict": lambda: reference.predict(X),
            "score": lambda: reference.score(X, y),
            "write_examples": lambda: tallow.write_examples(tmp_path / "x.dat", X, y),
            "Model.decision_function": lambda: model.decision_function(X),
            "Model.predict": lambda: model.predict(X),
            "Model.score": lambda: model.score(X, y),
        }
        got = {}
        for call, f in calls.items():
            got[call] = f()
            assert_unchanged(X, before, f"{call} on {name}")
        assert (y == y_before).all()
        # And each call saw the matrix it stands for, repeats summed.
        np.testing.assert_array_equal(got["fit"].coef_, reference.coef_, err_msg=name)
        want = reference.decision_function(dense).tobytes()
        assert got["decision_function"].tobytes() == want, name
        assert got["Model.decision_function"].tobytes() == want, name
        assert (tmp_path / "x.dat").read_bytes() == (tmp_path / "ref.dat").read_bytes(), name


# ---------------------------------------------------------------- without scikit-learn

def test_files_are_read_and_written_without_scikit_learn(tmp_path):
    est = tallow.Perceptron(passes=2).fit(np.eye(3), [0, 1, 1])
    est.save(tmp_path / "m.mod")
    code = textwrap.dedent(f"""
        import sys
        sys.modules["sklearn"] = None  # as if it were not installed
        import numpy as np, tallow
        tallow.write_examples({str(tmp_path / 'x.dat')!r}, np.eye(3), [1, -1, 1])
        X, y = tallow.read_examples({str(tmp_path / 'x.dat')!r})
        m = tallow.load_model({str(tmp_path / 'm.mod')!r})
        print(type(m).__name__, list(m.predict(X)), tallow.__version__)
        assert "sklearn" not in [k for k, v in sys.modules.items() if v is not None]
        try:
            tallow.Perceptron
        except ImportError as e:
            print("ImportError:", e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == f"Model {list(est.predict(np.eye(3)) * 2.0 - 1.0)} {tallow.__version__}"
    assert lines[1].startswith("ImportError: tallow.Perceptron needs scikit-learn "
                               "(Debian: python3-sklearn)")


def test_reading_files_does_not_import_scikit_learn():
    code = "import sys, tallow; print('sklearn' in sys.modules)"
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=dict(os.environ))
    assert r.returncode == 0 and r.stdout == "False\n", r.stderr

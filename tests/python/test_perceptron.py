"""Perceptron against tallow_fit and tallow_apply on the same files."""
import subprocess

import numpy as np
import pytest

import tallow
from conftest import CLASS_LABELS, generate


def fit_file(program, path, model, passes):
    r = subprocess.run([program("tallow_fit"), str(path), str(model), str(passes)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.mark.parametrize("passes", [0, 1, 3, 20])
@pytest.mark.parametrize("kind", [dict(), dict(qid=True, cost=True, comments=True)])
def test_fit_writes_tallow_fits_model(tmp_path, rng, program, passes, kind):
    data = tmp_path / "train.dat"
    data.write_text(generate(rng, 400, labels=CLASS_LABELS, **kind))
    report = fit_file(program, data, tmp_path / "fit.mod", passes)
    X, y = tallow.read_examples(data)
    est = tallow.Perceptron(passes=passes)
    assert est.fit(X, y) is est
    est.save(tmp_path / "py.mod")
    assert (tmp_path / "py.mod").read_bytes() == (tmp_path / "fit.mod").read_bytes()
    lines = report.splitlines()
    assert lines[0] == f"{len(y)} Documents in train set."
    assert lines[1] == "Value of R is: %5.2f" % est.radius_
    assert lines[2] == "Result has training error: %5.2f%%" % est.training_error_
    assert 0 <= est.n_iter_ <= max(passes, 0)
    assert est.coef_.shape == (1, X.shape[1]) and est.intercept_.shape == (1,)


def test_decision_function_matches_tallow_apply(tmp_path, rng, program):
    data = tmp_path / "train.dat"
    data.write_text(generate(rng, 300, labels=CLASS_LABELS))
    test = tmp_path / "test.dat"
    test.write_text(generate(rng, 200, qid=True, labels=CLASS_LABELS))
    X, y = tallow.read_examples(data)
    Xt, yt = tallow.read_examples(test, n_features=X.shape[1])
    est = tallow.Perceptron(passes=5).fit(X, y)
    est.save(tmp_path / "m.mod")
    pred = tmp_path / "pred.txt"
    r = subprocess.run([program("tallow_apply"), "--predictions", str(pred), str(test),
                        str(tmp_path / "m.mod")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    expected = [float(v) for v in pred.read_text().split()]
    d = est.decision_function(Xt)
    assert ["%.8g" % v for v in d] == ["%.8g" % v for v in expected]
    # The decision is w.x + b.
    np.testing.assert_allclose(d, Xt.astype(np.float32).astype(np.float64) @ est.coef_[0]
                               + est.intercept_[0], rtol=1e-6, atol=1e-9)
    np.testing.assert_array_equal(est.predict(Xt), np.where(d > 0, 1.0, -1.0))
    assert est.score(Xt, yt) == np.mean(est.predict(Xt) == yt)


@pytest.mark.parametrize("binary", [False, True])
def test_load_model_reads_either_form(tmp_path, rng, binary):
    data = tmp_path / "train.dat"
    data.write_text(generate(rng, 300, labels=CLASS_LABELS))
    X, y = tallow.read_examples(data)
    est = tallow.Perceptron(passes=4).fit(X, y)
    path = tmp_path / "m.mod"
    est.save(path, binary=binary)
    loaded = tallow.load_model(path)
    assert isinstance(loaded, tallow.Perceptron)
    np.testing.assert_array_equal(loaded.decision_function(X), est.decision_function(X))
    np.testing.assert_allclose(loaded.coef_[0, : X.shape[1]], est.coef_[0, : loaded.coef_.shape[1]])
    assert loaded.intercept_[0] == est.intercept_[0]
    # Saved again in the text form: the bytes of the text model.
    est.save(tmp_path / "text.mod")
    loaded.save(tmp_path / "again.mod")
    assert (tmp_path / "again.mod").read_bytes() == (tmp_path / "text.mod").read_bytes()


def test_fit_on_dense_and_csc_matches_csr(tmp_path, rng):
    data = tmp_path / "train.dat"
    data.write_text(generate(rng, 200, labels=CLASS_LABELS))
    X, y = tallow.read_examples(data)
    ref = tallow.Perceptron(passes=3).fit(X, y)
    for other in (X.toarray(), X.tocsc()):
        est = tallow.Perceptron(passes=3).fit(other, y)
        np.testing.assert_array_equal(est.coef_, ref.coef_)
        assert est.intercept_[0] == ref.intercept_[0]


def test_estimator_protocol():
    from sklearn.exceptions import NotFittedError
    est = tallow.Perceptron(passes=7)
    assert est.get_params() == {"passes": 7}
    assert est.set_params(passes=2) is est and est.passes == 2
    with pytest.raises(ValueError):
        est.set_params(eta=1)
    with pytest.raises(NotFittedError):
        est.decision_function(np.eye(2))
    assert repr(est) == "Perceptron(passes=2)"


@pytest.mark.parametrize("X, y, why", [
    # Refused by the checks of scikit-learn, in its words.
    ([[1.0, 0.0], [np.nan, 1.0]], [1, -1], "^Input X contains NaN"),
    ([[1.0, 0.0], [0.0, np.inf]], [1, -1], "^Input X contains infinity"),
    ([[1.0, 0.0], [0.0, 1.0]], [1, np.inf], "^Input y contains infinity"),
    # Finite as a double, but not once rounded to float32: the library's words.
    ([[1.0, 0.0], [0.0, 1e39]], [1, -1],
     r"^example 1 \(counted from 0\) cannot be trained on: the value of feature 2 is not finite$"),
])
def test_fit_refuses_labels_and_values_that_are_not_finite(X, y, why):
    with pytest.raises(ValueError, match=why):
        tallow.Perceptron(passes=3).fit(X, y)

"""Training and decisions on the caller's CSR arrays where they lie: the
same model, figures and decision values as the example set of the same
rows, for every index and value type, and arrays whose columns are out of
order or repeated put in order on a copy only."""
import itertools

import numpy as np
import pytest
import scipy.sparse as sp

import tallow
from tallow import _tallow
from test_models import HEADER, text_model


def random_matrix(seed, rows=3000, columns=700, density=0.03):
    """Values that are no floats (so that rounding each to float shows),
    a few large ones, and +1/-1 labels from a noisy rule."""
    g = np.random.default_rng(seed)
    X = sp.random(rows, columns, density=density, format="csr", random_state=g,
                  data_rvs=lambda n: g.normal(0.0, 1.0, n) * (1.0 + 2.0**-40))
    X.data[::97] *= 1e6
    y = np.where(X @ g.normal(size=columns) + g.normal(size=rows) * 0.1 > 0, 1.0, -1.0)
    return X, y


def typed(X, data, indices, indptr):
    """X over arrays of the given types (scipy would narrow the indices)."""
    out = sp.csr_matrix(X.shape, dtype=data)
    out.data = X.data.astype(data)
    out.indices = X.indices.astype(indices)
    out.indptr = X.indptr.astype(indptr)
    return out


def out_of_order(X, seed):
    """The same matrix with each row's entries shuffled and some split in two
    entries of one column, summing to the value (exactly, in float64)."""
    g = np.random.default_rng(seed)
    data, indices, indptr = [], [], [0]
    for i in range(X.shape[0]):
        lo, hi = X.indptr[i], X.indptr[i + 1]
        cols, vals = list(X.indices[lo:hi]), list(X.data[lo:hi])
        for k in range(0, len(cols), 5):
            cols.append(cols[k])
            vals[k], half = vals[k] / 2, vals[k] / 2
            vals.append(half)
        order = g.permutation(len(cols))
        data += [vals[k] for k in order]
        indices += [cols[k] for k in order]
        indptr.append(len(indices))
    Y = sp.csr_matrix((np.array(data), np.array(indices, dtype=np.int32),
                       np.array(indptr, dtype=np.int32)), shape=X.shape)
    assert not Y.has_canonical_format
    return Y


def set_training(X, y, passes):
    """What the example set of X's rows trains to."""
    return _tallow.train(tallow._example_set(tallow._as_csr(X), y), passes)


def same_training(got, want):
    assert got["model"].to_bytes() == want["model"].to_bytes()
    assert got["weights"].tobytes() == want["weights"].tobytes()
    for key in ("examples", "radius", "errors", "error_percent", "passes_run", "bias"):
        assert np.array_equal(got[key], want[key]), key


TYPES = list(itertools.product([np.float64, np.float32], [np.int32, np.int64],
                               [np.int32, np.int64]))


@pytest.mark.parametrize("data, indices, indptr", TYPES)
def test_rows_train_and_decide_as_the_example_set_of_the_same_rows(data, indices, indptr):
    X, y = random_matrix(1)
    X = typed(X, data, indices, indptr)
    rows = _tallow.CsrRows(X.indptr, X.indices, X.data, X.shape[1], True)
    assert rows.canonical and len(rows) == X.shape[0]
    assert rows.highest_feature == X.indices.max() + 1
    for passes in (0, 1, 4):
        got = _tallow.train_rows(rows, y, passes)
        same_training(got, set_training(X, y, passes))
    assert got["errors"] > 0 and got["passes_run"] == 4
    model = got["model"]
    values = model.decision_values_rows(_tallow.CsrRows(X.indptr, X.indices, X.data, X.shape[1]))
    s = tallow._example_set(tallow._as_csr(X), np.zeros(X.shape[0]))
    assert values.tobytes() == model.decision_values(s).tobytes()
    straight, finite, canonical = model.decision_values_matrix(X.indptr, X.indices, X.data,
                                                               X.shape[1])
    assert finite and canonical
    assert straight.tobytes() == values.tobytes()


def test_a_radial_model_decides_with_each_rows_norm():
    path_text = text_model(["0.5 1:1 3:-2", "-1.5 2:0.25"]).replace("0 # kernel type",
                                                                    "2 # kernel type")
    assert path_text.startswith(HEADER.replace("0 # kernel type", "2 # kernel type"))
    model = _tallow.ModelFile.from_bytes(path_text.encode())
    X = sp.csr_matrix(np.array([[1.0, 0.0, 3.0], [0.0, 0.0, 0.0], [0.1, -2.0, 0.7]]))
    values = model.decision_values_rows(_tallow.CsrRows(X.indptr, X.indices, X.data, 3))
    s = tallow._example_set(X, np.zeros(3))
    assert values.tobytes() == model.decision_values(s).tobytes()
    straight, _, _ = model.decision_values_matrix(X.indptr, X.indices, X.data, 3)
    assert straight.tobytes() == values.tobytes()
    # exp(-(|sv|^2 - 2 sv.x + |x|^2)) differs from the row's dot product alone.
    assert len(set(values)) == 3


def test_rows_out_of_order_or_repeated_are_put_in_order_on_a_copy():
    X, y = random_matrix(2, rows=600)
    Y = out_of_order(X, 3)
    before = [Y.data.copy(), Y.indices.copy(), Y.indptr.copy()]
    assert not _tallow.CsrRows(Y.indptr, Y.indices, Y.data, Y.shape[1], True).canonical
    model = _tallow.train_rows(_tallow.CsrRows(X.indptr, X.indices, X.data, X.shape[1], True),
                               y, 2)["model"]
    _, finite, canonical = model.decision_values_matrix(Y.indptr, Y.indices, Y.data, Y.shape[1])
    assert finite and not canonical
    Z, rows = tallow._matrix_rows(Y, for_training=True)
    assert rows.canonical and Z is not Y
    for a, b in zip(before, [Y.data, Y.indices, Y.indptr]):
        assert a.tobytes() == b.tobytes()
    same_training(_tallow.train_rows(rows, y, 3), set_training(X, y, 3))
    # A canonical matrix is used as it is.
    W, rows = tallow._matrix_rows(X, for_training=True)
    assert W is X
    est = tallow.Perceptron(passes=3).fit(Y, y)
    np.testing.assert_array_equal(est.coef_, tallow.Perceptron(passes=3).fit(X, y).coef_)
    assert est.decision_function(Y).tobytes() == est.decision_function(X).tobytes()


def test_training_refuses_rows_that_are_not_canonical_or_not_made_for_it():
    X, y = random_matrix(4, rows=50)
    Y = out_of_order(X, 5)
    with pytest.raises(ValueError, match="strictly increase"):
        _tallow.train_rows(_tallow.CsrRows(Y.indptr, Y.indices, Y.data, Y.shape[1], True), y, 1)
    with pytest.raises(ValueError, match="strictly increase"):
        _tallow.train_rows(_tallow.CsrRows(X.indptr, X.indices, X.data, X.shape[1]), y, 1)
    rows = _tallow.CsrRows(X.indptr, X.indices, X.data, X.shape[1], True)
    with pytest.raises(ValueError, match="50 rows but y has 49"):
        _tallow.train_rows(rows, y[:49], 1)


def test_a_value_that_rounds_to_infinity_is_refused_as_the_example_set_refuses_it():
    X = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 1e300], [2.0, 0.0]]))
    y = np.array([1.0, -1.0, 1.0])
    with pytest.raises(ValueError) as want:
        set_training(X, y, 1)
    with pytest.raises(ValueError) as got:
        _tallow.train_rows(_tallow.CsrRows(X.indptr, X.indices, X.data, 2, True), y, 1)
    assert str(got.value) == str(want.value)
    assert "example 1 (counted from 0)" in str(got.value)


BAD = [
    ("indptr from 1", [1, 2, 3], [0, 1], [1.0, 2.0], 2, "does not span"),
    ("indptr short of the data", [0, 1, 1], [0, 1], [1.0, 2.0], 2, "mismatched|does not span"),
    ("indptr falls", [0, 2, 1, 2], [0, 1], [1.0, 2.0], 2, "not increasing"),
    ("negative column", [0, 1, 2], [0, -1], [1.0, 2.0], 2, "row 1 has a column index outside 0 to 1"),
    ("column beyond the matrix", [0, 2, 2], [0, 2], [1.0, 2.0], 2, "row 0 has a column"),
    ("indices and data apart", [0, 1, 2], [0, 1], [1.0], 2, "mismatched"),
    ("more columns than features", [0, 0], [], [], 2**31, "more columns"),
]


@pytest.mark.parametrize("name, indptr, indices, data, columns, words", BAD,
                         ids=[b[0] for b in BAD])
def test_arrays_that_are_no_matrix_are_refused(name, indptr, indices, data, columns, words):
    arrays = (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int32),
              np.array(data), columns)
    with pytest.raises(ValueError, match=words):
        _tallow.CsrRows(*arrays, True)
    model = _tallow.ModelFile.from_bytes(text_model(["1 1:1 2:-1"]).encode())
    with pytest.raises(ValueError, match=words):
        model.decision_values_matrix(*arrays)


NOT_FINITE = [
    ("NaN", np.float64, np.nan, [0, 1, 0], "Input X contains NaN"),
    ("float32 infinity", np.float32, -np.inf, [0, 1, 0],
     r"Input X contains infinity or a value too large for dtype\('float32'\)"),
    # scikit-learn looks at X before y: X's fault is the one said.
    ("NaN and a NaN label", np.float64, np.nan, [0, np.nan, 1], "Input X contains NaN"),
]


@pytest.mark.parametrize("name, dtype, bad, y, words", NOT_FINITE, ids=[c[0] for c in NOT_FINITE])
def test_values_that_are_not_finite_get_scikit_learns_error(name, dtype, bad, y, words):
    X = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 2.0], [3.0, 0.0]], dtype=dtype))
    est = tallow.Perceptron().fit(X, [0, 1, 0])
    X.data[1] = bad
    with pytest.raises(ValueError, match=words):
        tallow.Perceptron().fit(X, y)
    with pytest.raises(ValueError, match=words):
        est.decision_function(X)
    assert not _tallow.CsrRows(X.indptr, X.indices, X.data, 2).finite
    assert not est._rules[0].decision_values_matrix(X.indptr, X.indices, X.data, 2)[1]
    X.data[1] = np.finfo(dtype).max  # finite, though beyond a float as a double
    assert _tallow.CsrRows(X.indptr, X.indices, X.data, 2).finite


LABELS = [
    np.array([1.0, -1.0, -1.0, 1.0]),
    np.array([0.0, 1.0, 1.0, 0.0]),
    np.array([-0.0, 1.0, 0.0, 1.0]),
    np.array([3, 7, 7, 3], dtype=np.int8),
    np.array([True, False, False, True]),
    np.array([2, 2, 2, 5], dtype=np.uint64),
    np.array([1.0, 2.0, 3.0, 1.0]),
    np.array(["b", "a", "a", "b"]),
]


@pytest.mark.parametrize("y", LABELS, ids=[str(y) for y in LABELS])
def test_classes_are_those_of_np_unique(y):
    from tallow._estimator import _classes_of
    classes, index = _classes_of(y)
    want_classes, want_index = np.unique(y, return_inverse=True)
    assert classes.dtype == want_classes.dtype
    assert classes.tobytes() == want_classes.tobytes()
    np.testing.assert_array_equal(index, want_index)


@pytest.mark.parametrize("y", [np.array([0.5, 1.5, 0.5]), np.array([1e300, -1e300, 1e300])])
def test_labels_that_are_no_classes_are_refused_as_scikit_learn_refuses_them(y):
    from tallow._estimator import _classes_of
    with pytest.raises(ValueError, match="Unknown label type: 'continuous'"):
        _classes_of(y)


def float_edges():
    """Floats where rounding to 8 digits is easy to get wrong: ties of the
    ninth digit, both sides of powers of ten and of 2^24, the smallest and
    largest floats, and a sweep of bit patterns."""
    ties = [1234567.5, 1234568.5, 9999999.5, 16777215.0, 8388607.5, 0.5, 2.5e-8, 4194303.75]
    tens = np.float32(10.0) ** np.arange(-45, 39, dtype=np.float32)
    tens = tens[np.isfinite(tens) & (tens > 0)]
    around = np.concatenate([np.nextafter(tens, np.float32(0)), tens,
                             np.nextafter(tens, np.float32(np.inf))])
    extremes = [1e-15, 1e29, 1e30, 3.4028235e38, 1.1754944e-38, 1e-45, 2.0 ** 24, 2.0 ** 23 + 0.5]
    g = np.random.default_rng(11)
    sweep = g.integers(0, 2 ** 32, 60000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    values = np.concatenate([np.float32(ties), around, np.float32(extremes), sweep]).astype(np.float32)
    values = np.concatenate([values, -values])
    return values[np.isfinite(values) & (values != 0)]


def test_hard_weights_are_rounded_in_memory_as_the_text_file_rounds_them():
    from test_models import text_model
    values = float_edges()
    # Hexadecimal, so that the file holds each float exactly.
    vector = "1 " + " ".join(f"{k + 1}:{float(v).hex()}" for k, v in enumerate(values))
    model = _tallow.ModelFile.from_bytes(text_model([vector]).encode())
    assert (model.support_vectors()[0][1] == values).all()
    fast, file = model.as_text_file_holds_it(), model._as_text_file_holds_it_through_the_file()
    assert fast.to_bytes(binary=True) == file.to_bytes(binary=True)
    _, rounded, _ = fast.support_vectors()[0]
    assert len(rounded) == len(values) and (rounded != values).any()


def test_a_trainers_rule_is_rounded_in_memory_as_its_text_file_rounds_it():
    from test_models import binary_model
    g = np.random.default_rng(6)
    awkward = [np.nan, -np.inf, np.inf, -0.0, 1e-45, -3.4028235e38, 1.0000001, 123456.789]
    values = np.concatenate([awkward, g.normal(size=3000) * 10.0 ** g.integers(-40, 38, 3000)])
    values = values.astype(np.float32)
    features = np.cumsum(g.integers(1, 4, len(values)))
    lists = [[(int(f), float(v)) for f, v in zip(features, values)]]
    model = _tallow.ModelFile.from_bytes(binary_model(lists))
    X, y = random_matrix(7, rows=400)
    trained = _tallow.train_rows(_tallow.CsrRows(X.indptr, X.indices, X.data, X.shape[1], True),
                                 y, 3)["model"]
    for m in (model, trained):
        fast, file = m.as_text_file_holds_it(), m._as_text_file_holds_it_through_the_file()
        assert fast.to_bytes(binary=True) == file.to_bytes(binary=True)
        assert fast.to_bytes(binary=False) == file.to_bytes(binary=False)
    assert model.to_bytes(binary=True) != model.as_text_file_holds_it().to_bytes(binary=True)

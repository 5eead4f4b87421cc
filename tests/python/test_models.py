"""load_model reads what tallow_apply reads and refuses what it refuses; coef_
holds every feature the decision uses."""
import math
import struct
import subprocess

import numpy as np
import pytest

import tallow

HEADER = ("Orvalinde Version V5.00\n0 # kernel type\n1 # kernel parameter -d \n"
          "1 # kernel parameter -g \n0 # kernel parameter -s \n0 # kernel parameter -r \n"
          "empty# kernel parameter -u \n")


def text_model(support_vectors, highest=3, count=None, b="0.5"):
    count = len(support_vectors) + 1 if count is None else count
    lines = [f"{highest} # highest feature index ", "2 # number of training documents ",
             f"{count} # number of support vectors plus 1 ", f"{b} # b"]
    return HEADER + "\n".join(lines) + "\n" + "".join(sv + " \n" for sv in support_vectors)


def binary_model(lists, after=b""):
    kernel = struct.pack("<iiddd", 0, 1, 1.0, 0.0, 0.0) + b"empty"
    kernel += b"\0" * (84 - len(kernel))
    s = len(lists) + 1
    out = b"Orvalinde Version V5.00-binary\n" + kernel + struct.pack("<iiid", 3, 2, s, 0.0)
    out += struct.pack("<d", 0.0) + struct.pack(f"<{len(lists)}d", *([1.0] * len(lists)))
    out += struct.pack(f"<{len(lists)}i", *[len(l) + 1 for l in lists])
    out += struct.pack(f"<{len(lists)}d", *[sum(v * v for _, v in l) for l in lists])
    for l in lists:
        for f, v in l + [(0, 0.0)]:
            out += struct.pack("<if", f, v)
    return out + after


def test_coef_is_as_wide_as_the_largest_feature_used(tmp_path, program):
    # The header says 3, the support vectors use 5 and 7: the decision uses
    # them all, here and in tallow_apply.
    path = tmp_path / "m.mod"
    path.write_text(text_model(["1 1:1 5:2", "-0.5 2:1 7:4"]))
    est = tallow.load_model(path)
    np.testing.assert_array_equal(est.coef_, [[1.0, -0.5, 0.0, 0.0, 2.0, 0.0, -2.0]])
    assert est.n_features_in_ == 7
    X = np.array([[1.0, 0, 0, 0, 1, 0, 1], [0, 2.0, 0, 0, 0, 0, 0]])
    expected = X @ est.coef_.T + est.intercept_
    np.testing.assert_array_equal(est.decision_function(X), expected[:, 0])
    (tmp_path / "x.dat").write_text("+1 1:1 5:1 7:1\n-1 2:2\n")
    r = subprocess.run([program("tallow_apply"), "--predictions", "-", str(tmp_path / "x.dat"), str(path)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert [float(v) for v in r.stdout.split()] == list(expected[:, 0])


DAMAGED = [
    ("no coefficient", text_model(["1:1 2:-1"]).encode(), "does not begin with its coefficient"),
    ("feature 0", text_model(["1 0:1 1:1"]).encode(), "has feature 0, below 1"),
    ("out of order", text_model(["1 2:1 1:1"]).encode(), "out of strictly increasing order (2 then 1)"),
    ("a feature twice", text_model(["1 1:1 1:2"]).encode(), "out of strictly increasing order (1 then 1)"),
    ("a line after the last", text_model(["1 1:1"]).encode() + b"2 2:1\n", "goes on after its 1 support vector"),
    ("kernel type abc", text_model(["1 1:1"]).replace("0 # kernel type", "abc # kernel type").encode(),
     "the kernel type is not a number"),
    ("support vector count 0", text_model([], count=0).encode(), "plus 1 is 0, below 1"),
    ("binary, feature -1", binary_model([[(-1, 1.0)]]), "with feature -1, below 1"),
    ("binary, feature -4", binary_model([[(2, 1.0), (-4, 1.0)]]), "out of strictly increasing order (2 then -4)"),
    ("binary, bytes behind", binary_model([[(1, 1.0)]], b"\0"), "bytes after the data its counts announce"),
]


@pytest.mark.parametrize("name, data, words", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_damaged_models_are_refused_as_tallow_apply_refuses_them(tmp_path, program, name, data, words):
    path = tmp_path / "bad.mod"
    path.write_bytes(data)
    with pytest.raises(ValueError) as info:
        tallow.load_model(path)
    assert words in info.value.message and info.value.filename == str(path)
    (tmp_path / "x.dat").write_text("+1 1:1\n")
    r = subprocess.run([program("tallow_apply"), str(tmp_path / "x.dat"), str(path)],
                       capture_output=True, text=True)
    assert r.returncode == 1 and words in r.stderr, r.stderr


def test_values_that_are_not_finite_read_back(tmp_path):
    path = tmp_path / "m.mod"
    path.write_text(text_model(["NaN 1:1", "1 3:Inf", "0x1p-1 2:-0x10"]))
    est = tallow.load_model(path)
    assert math.isnan(est.coef_[0, 0])
    assert est.coef_[0, 1] == -8.0
    assert est.coef_[0, 2] == math.inf
    # Saved and loaded again: the file that tallow_fit or save() writes reads back.
    est.save(tmp_path / "again.mod")
    again = tallow.load_model(tmp_path / "again.mod")
    np.testing.assert_array_equal(again.coef_, est.coef_)


def test_a_model_of_another_kernel_predicts_no_class_where_its_decision_is_not_a_number(tmp_path):
    # Polynomial kernel (s a.b + r)^d with d 1, s 1, r 0: the linear decision.
    path = tmp_path / "poly.mod"
    path.write_text(text_model(["1 1:1", "-1 2:1"], b="0").replace("0 # kernel type", "1 # kernel type")
                    .replace("0 # kernel parameter -s", "1 # kernel parameter -s"))
    model = tallow.load_model(path)
    assert type(model) is tallow.Model and model.kernel_type == 1
    X = np.array([[2.0, 0.0], [np.nan, 0.0], [0.0, 2.0], [np.nan, 0.0]])
    d = model.decision_function(X)
    assert np.isnan(d[1]) and np.isnan(d[3]) and d[0] > 0 and d[2] < 0
    np.testing.assert_array_equal(model.predict(X), [1.0, np.nan, -1.0, np.nan])
    # Counted wrong whatever the label, as tallow_apply counts them.
    assert model.score(X, [1, 1, -1, -1]) == 0.5


def coef_of_vectors(m, n_features):
    """coef and intercept summed from support_vectors() with numpy, term by
    term in the order of the vectors, each added to 0.0."""
    vectors = m.support_vectors()
    for columns, _, _ in vectors:
        if len(columns):
            n_features = max(n_features, int(columns[-1]) + 1)
    coef = np.zeros(n_features, dtype=np.float64)
    with np.errstate(over="ignore", invalid="ignore"):
        for columns, values, alpha in vectors:
            coef[columns] += alpha * values.astype(np.float64)
    return coef, 0.0 - m.b


@pytest.mark.parametrize("vectors,b,n_features", [
    (["1 1:1 5:2", "-0.5 2:1 7:4"], "0.5", 3),             # wider than the header
    (["1 1:1 5:2"], "0", 9),                                # n_features wider than the vectors
    (["1 1:-0 2:-0x1p-149 3:1e-45", "-1 2:-0x1p-149"], "-0", 4),  # -0 terms, subnormals, b -0
    (["0.1 1:0.3 2:3 3:-7", "0.2 1:0.3 3:7", "-0.7 1:0.1 2:1e38"], "1e-300", 3),  # sums in order
    (["NaN 1:1", "1 3:Inf", "0x1p-1 2:-0x10", "3 3:-Inf"], "Inf", 0),
    (["1e308 1:3.4e38", "-1e308 1:3.4e38 2:1"], "-1e308", 2),  # overflow to inf, inf - inf
    (["1 4:2", "1"], "2", 0),                               # an empty vector
])
def test_linear_rule_sums_the_support_vectors_as_numpy_sums_them(vectors, b, n_features):
    m = tallow._tallow.ModelFile.from_bytes(text_model(vectors, b=b).encode())
    coef, intercept = m.linear_rule(n_features)
    want_coef, want_intercept = coef_of_vectors(m, n_features)
    assert coef.dtype == np.float64 and coef.tobytes() == want_coef.tobytes()
    assert struct.pack("<d", intercept) == struct.pack("<d", want_intercept)


def test_linear_rule_of_many_weights_and_a_bad_width():
    g = np.random.default_rng(3)
    lists = [[(int(f), float(v)) for f, v in zip(np.cumsum(g.integers(1, 5, 500)),
                                                  g.normal(size=500).astype(np.float32))]]
    m = tallow._tallow.ModelFile.from_bytes(binary_model(lists))
    coef, intercept = m.linear_rule(10)
    want, want_intercept = coef_of_vectors(m, 10)
    assert coef.tobytes() == want.tobytes() and intercept == want_intercept
    with pytest.raises(ValueError):
        m.linear_rule(-1)

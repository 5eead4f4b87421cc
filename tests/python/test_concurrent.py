"""Calls from several Python threads at once. The module lets go of the GIL
while the library works, so these calls run side by side in C++; each must
give what it gives alone."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import tallow
from conftest import CLASS_LABELS, big_example_text

CALLERS = 4


def work(path, model_path):
    X, y, qid, cost = tallow.read_examples(path, query_id=True, cost=True)
    est = tallow.Perceptron(passes=3).fit(X, y)
    est.save(model_path)
    return X, y, qid, cost, est.coef_, est.intercept_, est.decision_function(X), \
        model_path.read_bytes()


def test_concurrent_calls_give_what_one_call_gives(tmp_path, rng):
    path = tmp_path / "big.dat"
    path.write_text(big_example_text(rng, qid=True, cost=True, labels=CLASS_LABELS))
    alone = work(path, tmp_path / "alone.mod")
    with ThreadPoolExecutor(CALLERS) as pool:
        futures = [pool.submit(work, path, tmp_path / f"m{c}.mod") for c in range(CALLERS)]
        results = [f.result() for f in futures]
    for got in results:
        X, want_X = got[0], alone[0]
        assert X.shape == want_X.shape
        np.testing.assert_array_equal(X.indptr, want_X.indptr)
        np.testing.assert_array_equal(X.indices, want_X.indices)
        np.testing.assert_array_equal(X.data, want_X.data)
        for g, w in zip(got[1:7], alone[1:7]):
            np.testing.assert_array_equal(g, w)
        assert got[7] == alone[7]

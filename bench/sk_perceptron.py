"""Fits scikit-learn's Perceptron on an example set and times the fit alone.

usage: sk_perceptron.py BINARY_EXAMPLE_FILE ITERATIONS

The set is taken from its binary example file and held as a CSR matrix of
float64 values built here, so that neither the parsing of the text nor a
conversion inside fit() is timed. Prints one JSON object.
"""
import json
import sys
import time

import numpy as np
import scipy.sparse as sp


def read_binary_examples(path):
    with open(path, "rb") as f:
        f.readline(199)  # the header line
        n = int(np.fromfile(f, "<i4", 1)[0])
        counts = np.fromfile(f, "<i4", n)  # pairs per example, terminator included
        labels = np.fromfile(f, "<f8", n)
        np.fromfile(f, "<i4", n)  # query ids: unused
        np.fromfile(f, "<f8", n)  # costs: unused
        total = int(counts.sum(dtype=np.int64))
        pairs = np.fromfile(f, np.dtype([("f", "<i4"), ("v", "<f4")]), total)
    if len(pairs) != total or np.any(counts < 1):
        raise SystemExit(f"{path}: truncated or malformed binary example file")
    keep = np.ones(total, dtype=bool)
    keep[np.cumsum(counts, dtype=np.int64) - 1] = False  # the terminators
    features = pairs["f"][keep]
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(counts - 1, out=indptr[1:])
    if np.any(features < 1):
        raise SystemExit(f"{path}: feature number below 1")
    width = int(features.max()) if len(features) else 0
    indices = (features - 1).astype(np.int32)
    data = pairs["v"][keep].astype(np.float64)
    del pairs, keep, features
    x = sp.csr_matrix((data, indices, indptr.astype(np.int32)), shape=(n, width))
    return x, labels


def reset_peak_rss():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def peak_rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    path, iterations = sys.argv[1], int(sys.argv[2])

    start = time.perf_counter()
    x, y = read_binary_examples(path)
    build_s = time.perf_counter() - start
    x.sort_indices()

    from sklearn.linear_model import Perceptron
    import sklearn

    clf = Perceptron(max_iter=iterations, tol=None, shuffle=False, eta0=1)
    peak_reset = reset_peak_rss()
    start = time.perf_counter()
    clf.fit(x, y)
    fit_s = time.perf_counter() - start
    fit_peak_kb = peak_rss_kb() if peak_reset else -1

    nnz = int(x.nnz)
    work = nnz * max(iterations, 0)
    print(json.dumps({
        "sklearn": sklearn.__version__,
        "examples": int(x.shape[0]),
        "nonzeros": nnz,
        "highest_feature": int(x.shape[1]),
        "iterations": iterations,
        "build_seconds": build_s,
        "fit_seconds": fit_s,
        "fit_ns_per_nonzero_pass": fit_s * 1e9 / work if work else 0.0,
        "fit_peak_rss_kb": fit_peak_kb,
        "n_iter": int(clf.n_iter_),
        "training_accuracy": float(clf.score(x, y)),
    }))


if __name__ == "__main__":
    main()

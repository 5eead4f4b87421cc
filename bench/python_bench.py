"""The Python table of the benchmark: loading an example file into CSR with
tallow.read_examples and with xgboost's DMatrix, and the Perceptron fit
against scikit-learn's Perceptron on the same CSR matrix. Each measurement
runs in a child process of its own, so that its peak memory (the child's
maximum resident set) is its own.

usage: python_bench.py --data DIR --results DIR [--presets large] [--reps N]
                       [--iterations K] [--pythonpath DIR]

Writes RESULTS/python.md and prints it.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys

PYTHON = "/usr/bin/python3"

LOAD_TALLOW = """
import json, sys, time, numpy as np, tallow
t = time.perf_counter()
X, y = tallow.read_examples(sys.argv[1], dtype=np.float64)
s = time.perf_counter() - t
print(json.dumps({"seconds": s, "rows": X.shape[0], "nnz": int(X.nnz)}))
"""

LOAD_DMATRIX = """
import json, sys, time, xgboost
t = time.perf_counter()
d = xgboost.DMatrix(sys.argv[1] + "?format=libsvm")
s = time.perf_counter() - t
print(json.dumps({"seconds": s, "rows": d.num_row(), "nnz": int(d.num_nonmissing())}))
"""

FIT_TALLOW = """
import json, sys, time, numpy as np, tallow
X, y = tallow.read_examples(sys.argv[1])
t = time.perf_counter()
est = tallow.Perceptron(passes=int(sys.argv[2])).fit(X, y)
s = time.perf_counter() - t
print(json.dumps({"seconds": s, "rows": X.shape[0], "nnz": int(X.nnz),
                  "accuracy": float(np.mean((X @ est.coef_[0] + est.intercept_[0] > 0) == (y > 0)))}))
"""

FIT_SKLEARN = """
import json, sys, time, numpy as np, tallow
from sklearn.linear_model import Perceptron
X, y = tallow.read_examples(sys.argv[1])
t = time.perf_counter()
est = Perceptron(max_iter=int(sys.argv[2]), tol=None, shuffle=False, eta0=1).fit(X, y)
s = time.perf_counter() - t
print(json.dumps({"seconds": s, "rows": X.shape[0], "nnz": int(X.nnz),
                  "accuracy": float(est.score(X, y))}))
"""


def run_child(code, args, env):
    """Runs code in a fresh interpreter; its result and its peak RSS in bytes."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    r = subprocess.run([PYTHON, "-c", code] + args, capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise SystemExit(f"child failed: {r.stderr}")
    out = json.loads(r.stdout.strip().splitlines()[-1])
    # ru_maxrss of the children is the largest of any child so far: each
    # measurement runs in a fresh benchmark process (see main) or grows it.
    after = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    out["peak"] = max(after, before) * 1024
    return out


def installed(module, env):
    """Whether the interpreter can import module: a peer that is missing is a
    skipped row, not a stopped run."""
    return subprocess.run([PYTHON, "-c", f"import {module}"], capture_output=True,
                          env=env).returncode == 0


def measure(code, args, env, reps):
    """Median time and peak over reps runs, each in a child of its own
    (through a fresh python_bench process, so RUSAGE_CHILDREN is per run)."""
    runs = []
    for _ in range(reps):
        r = subprocess.run([PYTHON, os.path.abspath(__file__), "--child", json.dumps([code, args])],
                           capture_output=True, text=True, env=env)
        if r.returncode != 0:
            raise SystemExit(r.stderr)
        runs.append(json.loads(r.stdout))
    return {"seconds": statistics.median(x["seconds"] for x in runs),
            "peak": max(x["peak"] for x in runs), **{k: runs[0][k] for k in runs[0]
                                                     if k not in ("seconds", "peak")}}


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        code, args = json.loads(sys.argv[2])
        print(json.dumps(run_child(code, args, dict(os.environ))))
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--presets", default="large")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--iterations", type=int, default=10)
    ap.add_argument("--pythonpath", default="", help="directory with the tallow package")
    a = ap.parse_args()
    env = dict(os.environ)
    if a.pythonpath:
        env["PYTHONPATH"] = os.path.abspath(a.pythonpath) + os.pathsep + env.get("PYTHONPATH", "")
    lines = ["| preset | what | seconds | peak MB | bytes per nonzero | note |",
             "|---|---|---:|---:|---:|---|"]
    for preset in a.presets.split(","):
        path = os.path.join(a.data, preset + ".txt")
        if not os.path.exists(path):
            print(f"python_bench.py: {path} is missing; skipping {preset}", file=sys.stderr)
            continue
        t = measure(LOAD_TALLOW, [path], env, a.reps)
        d = measure(LOAD_DMATRIX, [path], env, a.reps) if installed("xgboost", env) else None
        ft = measure(FIT_TALLOW, [path, str(a.iterations)], env, a.reps)
        fs = (measure(FIT_SKLEARN, [path, str(a.iterations)], env, a.reps)
              if installed("sklearn", env) else None)
        nnz = t["nnz"]
        versus = f"{d['seconds'] / t['seconds']:.1f}x as fast as DMatrix; " if d else ""
        lines.append(f"| {preset} | tallow.read_examples (float64 CSR) | {t['seconds']:.3f} | "
                     f"{t['peak'] / 2**20:.0f} | {t['peak'] / nnz:.1f} | "
                     f"{versus}{t['rows']} rows, {nnz} nonzeros |")
        if d:
            lines.append(f"| {preset} | xgboost.DMatrix (libsvm text) | {d['seconds']:.3f} | "
                         f"{d['peak'] / 2**20:.0f} | {d['peak'] / nnz:.1f} | {d['rows']} rows |")
        else:
            lines.append(f"| {preset} | xgboost.DMatrix (libsvm text) | skipped | | | not installed |")
        lines.append(f"| {preset} | tallow.Perceptron fit, {a.iterations} passes | "
                     f"{ft['seconds']:.3f} | {ft['peak'] / 2**20:.0f} | | "
                     f"training accuracy {ft['accuracy']:.4f} |")
        if fs:
            lines.append(f"| {preset} | sklearn Perceptron fit, {a.iterations} passes | "
                         f"{fs['seconds']:.3f} | {fs['peak'] / 2**20:.0f} | | "
                         f"training accuracy {fs['accuracy']:.4f} |")
        else:
            lines.append(f"| {preset} | sklearn Perceptron fit, {a.iterations} passes | skipped | | | "
                         f"not installed |")
    text = "\n".join(lines) + "\n"
    os.makedirs(a.results, exist_ok=True)
    with open(os.path.join(a.results, "python.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()

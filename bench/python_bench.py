"""The Python table of the benchmark: loading an example file into CSR with
tallow.read_examples and with xgboost's DMatrix, and the Perceptron fit and
decision_function against scikit-learn's Perceptron (max_iter=K, tol=None,
shuffle=False, eta0=1) on the same CSR matrix, beside the time tallow_fit
spends on the same K passes (its run with K passes less its run with 0, on
the preset's binary file, runs paired). Each measurement runs in a child
process of its own, so that its peak memory (the child's maximum resident
set) is its own; a fit's memory is the peak during the fit above the
resident set just before it (X, the interpreter and scikit-learn already
in), per nonzero of X.

usage: python_bench.py --data DIR --results DIR [--presets large] [--reps N]
                       [--iterations K] [--pythonpath DIR] [--bin DIR]

Writes RESULTS/python.md and prints it.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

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

# The fit children: X read, the estimator's module imported, the peak
# resident set reset (clear_refs 5) and the resident set taken; then the fit
# (its peak above that is its memory), then decision_function on X.
FIT_COMMON = """
import json, sys, time, numpy as np, tallow

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024

def measure(make):
    X, y = tallow.read_examples(sys.argv[1])
    est = make(int(sys.argv[2]))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    t = time.perf_counter()
    est.fit(X, y)
    s = time.perf_counter() - t
    above = status("VmHWM") - before
    t = time.perf_counter()
    d = est.decision_function(X)
    ds = time.perf_counter() - t
    print(json.dumps({"seconds": s, "decision_seconds": ds, "fit_above": above,
                      "rows": X.shape[0], "nnz": int(X.nnz),
                      "accuracy": float(np.mean((d > 0) == (y > 0)))}))
"""

FIT_TALLOW = FIT_COMMON + """
measure(lambda passes: tallow.Perceptron(passes=passes))
"""

FIT_SKLEARN = FIT_COMMON + """
from sklearn.linear_model import Perceptron
measure(lambda passes: Perceptron(max_iter=passes, tol=None, shuffle=False, eta0=1))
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
    out = {k: runs[0][k] for k in runs[0]}
    for k in ("seconds", "decision_seconds"):
        if k in out:
            out[k] = statistics.median(x[k] for x in runs)
    for k in ("peak", "fit_above"):
        if k in out:
            out[k] = max(x[k] for x in runs)
    return out


def fit_pass_seconds(program, path, iterations, reps):
    """Median over reps of tallow_fit's wall time with `iterations` passes
    less its time with 0, the two run one after the other in each rep."""
    model = os.path.join(os.path.dirname(os.path.abspath(__file__)), ".python_bench.mod")
    differences = []
    try:
        for _ in range(reps):
            times = []
            for passes in (iterations, 0):
                t = time.perf_counter()
                r = subprocess.run([program, path, model, str(passes)], capture_output=True,
                                   text=True)
                times.append(time.perf_counter() - t)
                if r.returncode != 0:
                    raise SystemExit(f"tallow_fit failed: {r.stdout}{r.stderr}")
            differences.append(times[0] - times[1])
    finally:
        if os.path.exists(model):
            os.remove(model)
    return statistics.median(differences)


def merged(runs):
    """Medians of the times and the largest memory of several measurements."""
    out = dict(runs[0])
    for k in ("seconds", "decision_seconds"):
        out[k] = statistics.median(r[k] for r in runs)
    for k in ("peak", "fit_above"):
        out[k] = max(r[k] for r in runs)
    return out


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
    ap.add_argument("--bin", default="", help="directory with tallow_fit (default: beside "
                    "the tallow package's build, ../bin)")
    ap.add_argument("--no-load", action="store_true", help="leave out the loading rows")
    a = ap.parse_args()
    env = dict(os.environ)
    if a.pythonpath:
        env["PYTHONPATH"] = os.path.abspath(a.pythonpath) + os.pathsep + env.get("PYTHONPATH", "")
    program = os.path.join(a.bin or os.path.join(a.pythonpath or ".", os.pardir, "bin"),
                           "tallow_fit")
    lines = ["| preset | what | seconds | peak MB | bytes per nonzero | note |",
             "|---|---|---:|---:|---:|---|"]
    for preset in a.presets.split(","):
        path = os.path.join(a.data, preset + ".txt")
        if not os.path.exists(path):
            print(f"python_bench.py: {path} is missing; skipping {preset}", file=sys.stderr)
            continue
        if not a.no_load:
            t = measure(LOAD_TALLOW, [path], env, a.reps)
            d = measure(LOAD_DMATRIX, [path], env, a.reps) if installed("xgboost", env) else None
            nnz = t["nnz"]
            versus = f"{d['seconds'] / t['seconds']:.1f}x as fast as DMatrix; " if d else ""
            lines.append(f"| {preset} | tallow.read_examples (float64 CSR) | {t['seconds']:.3f} | "
                         f"{t['peak'] / 2**20:.0f} | {t['peak'] / nnz:.1f} | "
                         f"{versus}{t['rows']} rows, {nnz} nonzeros |")
            if d:
                lines.append(f"| {preset} | xgboost.DMatrix (libsvm text) | {d['seconds']:.3f} | "
                             f"{d['peak'] / 2**20:.0f} | {d['peak'] / nnz:.1f} | {d['rows']} rows |")
            else:
                lines.append(f"| {preset} | xgboost.DMatrix (libsvm text) | skipped | | | "
                             f"not installed |")
        # Side by side: each rep runs the two fits one after the other.
        ft_runs, fs_runs = [], []
        for _ in range(a.reps):
            ft_runs.append(measure(FIT_TALLOW, [path, str(a.iterations)], env, 1))
            fs_runs.append(measure(FIT_SKLEARN, [path, str(a.iterations)], env, 1))
        ft, fs = merged(ft_runs), merged(fs_runs)
        binary = os.path.join(a.data, preset + ".bin")
        passes = fit_pass_seconds(program, binary if os.path.exists(binary) else path,
                                  a.iterations, a.reps)
        nnz = ft["nnz"]
        k = a.iterations
        lines.append(f"| {preset} | tallow.Perceptron fit, {k} passes | "
                     f"{ft['seconds']:.3f} | {ft['fit_above'] / 2**20:.0f} | "
                     f"{ft['fit_above'] / nnz:.2f} | {ft['seconds'] / fs['seconds']:.2f}x "
                     f"scikit-learn's time, {ft['seconds'] / passes:.2f}x tallow_fit's {k} "
                     f"passes; training accuracy {ft['accuracy']:.4f} |")
        lines.append(f"| {preset} | sklearn Perceptron fit, {k} passes | "
                     f"{fs['seconds']:.3f} | {fs['fit_above'] / 2**20:.0f} | "
                     f"{fs['fit_above'] / nnz:.2f} | training accuracy {fs['accuracy']:.4f} |")
        lines.append(f"| {preset} | tallow_fit, {k} passes less 0 passes | {passes:.3f} | | | "
                     f"runs paired, on the {'binary' if os.path.exists(binary) else 'text'} "
                     f"file |")
        lines.append(f"| {preset} | tallow.Perceptron decision_function | "
                     f"{ft['decision_seconds']:.4f} | | | "
                     f"{fs['decision_seconds'] / ft['decision_seconds']:.1f}x as fast as "
                     f"scikit-learn's |")
        lines.append(f"| {preset} | sklearn Perceptron decision_function | "
                     f"{fs['decision_seconds']:.4f} | | | |")
    lines.append("")
    lines.append("Fit memory: the peak resident set during fit above the resident set just "
                 "before it, X included there.")
    lines.append(f"Load average at the end: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores.")
    text = "\n".join(lines) + "\n"
    os.makedirs(a.results, exist_ok=True)
    with open(os.path.join(a.results, "python.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()

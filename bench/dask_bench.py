"""The cluster row of the benchmark: a preset cut into PARTS files, read by a
local cluster of WORKERS worker processes (tallow.dask.read_examples, the
blocks kept on the workers) against one process reading the same files in
turn (tallow.read_examples), and then scored there (tallow.dask.score of a
Perceptron trained on the first part) against the estimator's own score in
the one process. Both forms: the text parts and the same parts written in
the binary form.

usage: dask_bench.py --data DIR --results DIR [--preset large] [--parts 4]
                     [--workers 4] [--reps 3] [--blocksize 64MiB]
                     [--forms text,binary] [--work DIR] [--pythonpath DIR]

The parts are made once under WORK (default RESULTS/dask-parts) and kept
while they are newer than the preset. Writes RESULTS/dask.md and prints it.
"""
import argparse
import logging
import os
import statistics
import sys
import time


def cut_text(source, parts, work, preset):
    """The preset's text cut at line ends into parts files of about equal size."""
    size = os.path.getsize(source)
    out = [os.path.join(work, f"{preset}-part{k}.txt") for k in range(parts)]
    if all(os.path.exists(p) and os.path.getmtime(p) >= os.path.getmtime(source) for p in out):
        return out
    with open(source, "rb") as f:
        for k, path in enumerate(out):
            end = size * (k + 1) // parts
            with open(path + ".part", "wb") as o:
                while f.tell() < end:
                    o.write(f.read(min(1 << 24, end - f.tell())))
                o.write(f.readline())  # on to the end of the line
            os.replace(path + ".part", path)
    return out


def binary_parts(texts, tallow):
    out = []
    for t in texts:
        b = t[:-len(".txt")] + ".bin"
        if not (os.path.exists(b) and os.path.getmtime(b) >= os.path.getmtime(t)):
            X, y, q = tallow.read_examples(t, query_id=True)
            tallow.write_examples(b + ".part", X, y, query_id=q, binary=True)
            os.replace(b + ".part", b)
        out.append(b)
    return out


def one_process(paths, est, n_features, tallow):
    """Seconds to read the files in turn, and to score each as it is read."""
    read = scored = 0.0
    right = rows = 0
    for p in paths:
        t = time.perf_counter()
        X, y = tallow.read_examples(p, n_features=n_features)
        read += time.perf_counter() - t
        t = time.perf_counter()
        right += round(est.score(X, y) * X.shape[0])
        scored += time.perf_counter() - t
        rows += X.shape[0]
        del X, y
    return read, scored, right / rows


def on_cluster(client, paths, est, n_features, blocksize, td, wait):
    t = time.perf_counter()
    X, y = td.read_examples(paths, n_features, blocksize=blocksize)
    X, y = client.persist([X, y])
    wait([X, y])
    read = time.perf_counter() - t
    t = time.perf_counter()
    accuracy = td.score(est, X, y)
    scored = time.perf_counter() - t
    del X, y
    return read, scored, accuracy


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--preset", default="large")
    ap.add_argument("--parts", type=int, default=4)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--blocksize", default="64MiB")
    ap.add_argument("--forms", default="text,binary")
    ap.add_argument("--work", default="")
    ap.add_argument("--pythonpath", default="", help="directory with the tallow package")
    a = ap.parse_args()
    if a.pythonpath:
        sys.path.insert(0, a.pythonpath)
        # The workers are processes of their own: they find the package the same way.
        os.environ["PYTHONPATH"] = a.pythonpath + os.pathsep + os.environ.get("PYTHONPATH", "")
    import tallow
    import tallow.dask as td
    from distributed import Client, LocalCluster, wait

    work = a.work or os.path.join(a.results, "dask-parts")
    os.makedirs(work, exist_ok=True)
    texts = cut_text(os.path.join(a.data, a.preset + ".txt"), a.parts, work, a.preset)
    forms = {"text": texts, "binary": binary_parts(texts, tallow)}
    forms = {f: forms[f] for f in a.forms.split(",")}
    # Every part is read as wide as the widest.
    binaries = binary_parts(texts, tallow)
    n_features = max(tallow.read_examples(b)[0].shape[1] for b in binaries)
    X, y = tallow.read_examples(binaries[0], n_features=n_features)
    est = tallow.Perceptron(passes=1).fit(X, y)
    del X, y

    rows = []
    with LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0", silence_logs=logging.ERROR) as cluster, \
            Client(cluster) as client:
        for form, paths in forms.items():
            single, cluster_runs = [], []
            for _ in range(a.reps):  # paired, in turn
                single.append(one_process(paths, est, n_features, tallow))
                cluster_runs.append(on_cluster(client, paths, est, n_features, a.blocksize, td,
                                               wait))
            if {r[2] for r in single} | {r[2] for r in cluster_runs} != {single[0][2]}:
                raise SystemExit(f"{form}: the accuracies differ: {single} {cluster_runs}")
            med = [statistics.median(r[i] for r in runs) for runs in (single, cluster_runs)
                   for i in (0, 1)]
            rows.append((form, *med))
    size = sum(os.path.getsize(p) for p in texts)
    lines = [f"# Reading and scoring on a local cluster ({a.preset}, {size / 1e6:.0f} MB of text "
             f"in {a.parts} files, {a.workers} worker processes, {os.cpu_count()} cores, "
             f"median of {a.reps})", "",
             "| form | read, one process (s) | score, one process (s) "
             f"| read, {a.workers} workers (s) | score, {a.workers} workers (s) |",
             "|---|---:|---:|---:|---:|"]
    for form, r1, s1, rc, sc in rows:
        lines.append(f"| {form} | {r1:.2f} | {s1:.2f} | {rc:.2f} | {sc:.2f} |")
    lines += ["", "The workers keep their blocks (persist); score is tallow.dask.score over them, "
              "the one process's the estimator's score of each file as it is read.", ""]
    text = "\n".join(lines)
    with open(os.path.join(a.results, "dask.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()

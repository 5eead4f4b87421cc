"""Runs the benchmark: every tool on the same example sets, side by side,
several repetitions, and writes the medians and ratios as a Markdown table
and a chart.

usage: run_bench.py --bin DIR --data DIR --results DIR [--presets a,b,...]
                    [--reps N] [--iterations K] [--threads 1,2,...] [--quick]

The example sets are DATA/<preset>.txt and DATA/<preset>.bin (bench/run.sh
makes them). Raw output of every run goes to RESULTS/raw/. The model files
of the runs that read with different numbers of threads, from a pipe and
from the binary file (with either estimate kernel), and the one tallow_fit
writes, must be identical, and where bench/expected_models.txt lists the set,
the same as the model listed there: the run stops with status 1 when they are
not.
"""
import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TIME = "/usr/bin/time"
PYTHON = "/usr/bin/python3"
MIB = 1 << 20


class Mismatch(Exception):
    pass


def peers_present():
    """The peer tools that are installed: a missing one is a skipped row,
    not a stopped run."""
    present = set()
    if shutil.which("liblinear-train") is not None:
        present.add("liblinear")
    probe = subprocess.run([PYTHON, "-c", "import numpy, scipy.sparse, sklearn.linear_model"],
                           capture_output=True)
    if probe.returncode == 0:
        present.add("sklearn")
    return present


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", required=True, help="directory with tallow_fit and load_bench")
    ap.add_argument("--data", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--presets", default="small,medium,large,wide")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--iterations", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3,
                    help="rounds of the exact passes beside the plain perceptron's, per repetition")
    ap.add_argument("--threads", default="", help="reading threads to try (default 1,2,4,8,all)")
    ap.add_argument("--quick", action="store_true", help="small and medium only, 3 repetitions")
    ap.add_argument("--callgrind", action="store_true",
                    help="also count the parse alone's instructions per pair under valgrind's callgrind "
                         "(over the text's first 20 MB)")
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite the table and chart from RESULTS/raw/results.json")
    a = ap.parse_args()
    if a.quick:
        a.presets = ",".join(p for p in a.presets.split(",") if p in ("small", "medium")) or "small,medium"
        a.reps = min(a.reps, 3)
    cores = os.cpu_count() or 1
    if a.threads:
        a.thread_list = sorted({int(t) for t in a.threads.split(",")})
    else:
        a.thread_list = sorted({t for t in (1, 2, 4, 8) if t <= cores} | {cores})
    a.cores = cores
    return a


# --- running one measurement -------------------------------------------------

TIME_FIELDS = {
    "Maximum resident set size (kbytes)": "rss_kb",
    "Exit status": "status",
}


def parse_time_v(path):
    out = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().rpartition(": ")
            if key in TIME_FIELDS:
                out[TIME_FIELDS[key]] = int(value)
    return out


def parse_key_values(text):
    out = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if not sep:
            continue
        try:
            out[key] = float(value) if ("." in value or "e" in value) else int(value)
        except ValueError:
            out[key] = value
    return out


def run(cmd, raw_prefix, stdin_from=None, expect_status=0, discard=False):
    """Runs cmd under /usr/bin/time -v; returns wall seconds, peak RSS and the
    tool's own output. With stdin_from, the file is fed through a pipe by cat;
    with discard, standard output goes to /dev/null."""
    time_path = raw_prefix + ".time"
    out_path = raw_prefix + ".out"
    err_path = raw_prefix + ".err"
    timed = [TIME, "-v", "-o", time_path] + cmd
    with open(os.devnull if discard else out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        if stdin_from is None:
            proc = subprocess.run(timed, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        else:
            cat = subprocess.Popen(["cat", stdin_from], stdout=subprocess.PIPE)
            proc = subprocess.run(timed, stdin=cat.stdout, stdout=out, stderr=err)
            cat.stdout.close()
            cat.wait()
        wall = time.perf_counter() - start
    info = parse_time_v(time_path)
    status = info.get("status", proc.returncode)
    if status != expect_status:
        with open(err_path, errors="replace") as f:
            tail = f.read()[-2000:]
        raise RuntimeError(f"{' '.join(cmd)}: exit status {status}, expected {expect_status}\n{tail}")
    stdout = ""
    if not discard:
        with open(out_path, errors="replace") as f:
            stdout = f.read()
    with open(err_path, errors="replace") as f:
        stderr = f.read()
    return {"wall": wall, "rss_kb": info.get("rss_kb", 0), "status": status,
            "stdout": stdout, "stderr": stderr}


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 22), b""):
            h.update(block)
    return h.hexdigest()


def expected_model(binf, iterations):
    """The model checksum bench/expected_models.txt gives for this set and
    number of passes, or None."""
    path = os.path.join(HERE, "expected_models.txt")
    if not os.path.isfile(path):
        return None
    set_sum = sha256_of(binf)
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 3 and not line.startswith("#") and fields[0] == set_sum \
                    and fields[1] == str(iterations):
                return fields[2]
    return None


def files_equal(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 22), fb.read(1 << 22)
            if x != y:
                return False
            if not x:
                return True


# --- one preset ----------------------------------------------------------------

def measure_preset(a, preset, log):
    txt = os.path.join(a.data, preset + ".txt")
    binf = os.path.join(a.data, preset + ".bin")
    for p in (txt, binf):
        if not os.path.isfile(p):
            raise SystemExit(f"run_bench: {p} is missing (bench/run.sh generates it)")
    raw = os.path.join(a.results, "raw", preset)
    models = os.path.join(raw, "models")
    os.makedirs(models, exist_ok=True)
    fit = os.path.join(a.bin, "tallow_fit")
    lb = os.path.join(a.bin, "load_bench")
    k = str(a.iterations)
    top = max(a.thread_list)

    # Warm the page cache, so every tool reads from memory.
    for p in (txt, binf):
        subprocess.run(["cat", p], stdout=subprocess.DEVNULL, check=True)

    tools = []  # (name, kind, command, stdin from, expected exit status, model file)

    def add(name, kind, cmd, stdin_from=None, status=0, model=None):
        tools.append((name, kind, cmd, stdin_from, status, model))

    # cat FILE >/dev/null
    add("cat text", "cat_text", ["cat", txt])
    add("cat binary", "cat_bin", ["cat", binf])
    m_fit = os.path.join(models, "tallow_fit.mod")
    add("tallow_fit", "fit", [fit, txt, m_fit, k], model=m_fit)
    # No training pass: reading, the radius, the error count and the model.
    add("tallow_fit text, 0 passes", "fit0_text", [fit, txt, os.path.join(raw, "fit0_text.mod"), "0"])
    add("tallow_fit binary, 0 passes", "fit0_bin", [fit, binf, os.path.join(raw, "fit0_bin.mod"), "0"])
    for t in a.thread_list:
        m = os.path.join(models, f"threads{t}.mod")
        add(f"load_bench text, {t} thread{'s' if t > 1 else ''}", f"load_t{t}",
            [lb, txt, "--threads", str(t), "--iterations", k, "--model", m], model=m)
    m_pipe = os.path.join(models, "pipe.mod")
    add(f"load_bench text from a pipe, {top} threads", "load_pipe",
        [lb, "/dev/stdin", "--threads", str(top), "--iterations", k, "--model", m_pipe],
        stdin_from=txt, model=m_pipe)
    # The text file compressed with gzip, where run.sh made one: the reading
    # speed of compressed input, as MB/s of the text it holds.
    gz = txt + ".gz"
    if os.path.isfile(gz):
        subprocess.run(["cat", gz], stdout=subprocess.DEVNULL, check=True)
        m_gz = os.path.join(models, "gzip.mod")
        add(f"load_bench text compressed with gzip, {top} threads", "load_gz",
            [lb, gz, "--threads", str(top), "--iterations", k, "--model", m_gz], model=m_gz)
    m_bin = os.path.join(models, "binary.mod")
    # With rounds of the exact trainer's passes beside a plain perceptron's.
    rounds = ["--rounds", str(a.rounds)]
    add("load_bench binary", "load_bin", [lb, binf, "--iterations", k, "--model", m_bin] + rounds,
        model=m_bin)
    m_plain = os.path.join(models, "binary-plain.mod")
    add("load_bench binary, plain estimate", "load_bin_plain",
        [lb, binf, "--iterations", k, "--model", m_plain, "--plain-estimate"] + rounds, model=m_plain)
    # The line parser by itself: text in memory, the pairs' room touched,
    # one thread; beside it a bare first touch of the set's size.
    add("load_bench parse alone", "parse_alone", [lb, txt, "--parse-alone"])
    if "liblinear" in a.peers:
        add("liblinear-train -c 0", "liblinear",
            ["liblinear-train", "-c", "0", txt, os.path.join(raw, "liblinear.model")], status=1)
    if "sklearn" in a.peers:
        add("scikit-learn Perceptron", "sklearn",
            [PYTHON, os.path.join(HERE, "sk_perceptron.py"), binf, k])
    # tallow_convert both ways, and from a pipe, where it streams.
    conv = os.path.join(a.bin, "tallow_convert")
    converted = {"convert_t2b": os.path.join(raw, "converted.bin"),
                 "convert_pipe": os.path.join(raw, "converted-pipe.bin"),
                 "convert_b2t": os.path.join(raw, "converted.txt")}
    if os.path.isfile(conv):
        add("tallow_convert text to binary", "convert_t2b", [conv, txt, converted["convert_t2b"]])
        add("tallow_convert text to binary, from a pipe", "convert_pipe",
            [conv, "-", converted["convert_pipe"]], stdin_from=txt)
        add("tallow_convert binary to text", "convert_b2t", [conv, binf, converted["convert_b2t"]])

    runs = {kind: [] for _, kind, *_ in tools}
    names = {kind: name for name, kind, *_ in tools}
    reference = os.path.join(models, "threads1.mod") if 1 in a.thread_list else None
    compared = 0
    for rep in range(a.reps):
        order = tools[rep % len(tools):] + tools[:rep % len(tools)]
        for name, kind, cmd, stdin_from, status, model in order:
            r = run(cmd, os.path.join(raw, f"{kind}-{rep}"), stdin_from, status,
                    discard=kind.startswith("cat"))
            if kind.startswith("load") or kind in ("sklearn", "parse_alone"):
                r.update(json.loads(r["stdout"]) if kind == "sklearn" else parse_key_values(r["stdout"]))
            runs[kind].append(r)
            log(f"  {preset} rep {rep + 1}/{a.reps}: {name}: {r['wall']:.3f} s, "
                f"{r['rss_kb'] / 1024:.0f} MB peak")
        # Every model of this repetition against the single-threaded one.
        base = reference or os.path.join(models, f"threads{a.thread_list[0]}.mod")
        for name, kind, cmd, stdin_from, status, model in tools:
            if model and model != base:
                if not files_equal(base, model):
                    raise Mismatch(f"{preset}: model of '{name}' differs from "
                                   f"{os.path.basename(base)} ({model} vs {base})")
                compared += 1

    # The rounds beside the plain perceptron trained the exact trainer's run
    # again, to the same passes and bias.
    for kind in ("load_bin", "load_bin_plain"):
        if any(r.get("rounds_agree") == 0 for r in runs[kind]):
            raise Mismatch(f"{preset}: the rounds of '{names[kind]}' did not train the run again")

    # The model against the one listed for this set, where it is listed.
    want = expected_model(binf, a.iterations)
    expected_check = None
    if want is not None:
        expected_check = sha256_of(m_bin) == want
        if not expected_check:
            raise Mismatch(f"{preset}: the model differs from the one bench/expected_models.txt lists "
                           f"for this set ({m_bin})")

    # The set as every reader saw it.
    seen = {}
    for kind in runs:
        if kind.startswith("load") or kind == "sklearn":
            r = runs[kind][0]
            seen[names[kind]] = (r["examples"], r["nonzeros"], r["highest_feature"])
    if len(set(seen.values())) != 1:
        raise Mismatch(f"{preset}: the readers disagree on the set: {seen}")

    # What tallow_convert wrote from the text: the generator's binary file.
    convert_check = None
    if "convert_t2b" in runs:
        convert_check = all(files_equal(converted[kind], binf) for kind in ("convert_t2b", "convert_pipe"))
        if not convert_check:
            raise Mismatch(f"{preset}: the binary file tallow_convert wrote differs from {binf}")
        for path in converted.values():
            os.remove(path)

    # The library's binary writer against the generator's binary file.
    writer_check = None
    if os.path.getsize(binf) <= 256 * MIB:
        copy = os.path.join(raw, "written.bin")
        run([lb, txt, "--iterations", "0", "--write-binary", copy], os.path.join(raw, "write-binary"))
        writer_check = files_equal(copy, binf)
        os.remove(copy)
        if not writer_check:
            raise Mismatch(f"{preset}: the binary file written by the library differs from {binf}")

    # Instructions per pair of the parse alone, counted by callgrind (the
    # parse only: load_bench toggles the count around it).
    parse_instructions = None
    if a.callgrind and shutil.which("valgrind"):
        out = os.path.join(raw, "parse-callgrind.out")
        proc = subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                               f"--callgrind-out-file={out}", lb, txt, "--parse-alone",
                               "--rounds", "1", "--parse-bytes", str(20 * 1000 * 1000)],
                              capture_output=True, text=True)
        refs = re.search(r"I\s+refs:\s+([\d,]+)", proc.stderr)
        kv = parse_key_values(proc.stdout)
        if proc.returncode == 0 and refs and kv.get("parse_pairs"):
            parse_instructions = int(refs.group(1).replace(",", "")) / kv["parse_pairs"]
            log(f"  {preset}: parse alone, {parse_instructions:.1f} instructions per pair (callgrind)")

    first = runs["load_t" + str(a.thread_list[0])][0]
    return {
        "parse_instructions_per_pair": parse_instructions,
        "preset": preset,
        "text_bytes": os.path.getsize(txt),
        "binary_bytes": os.path.getsize(binf),
        "gzip_bytes": os.path.getsize(gz) if os.path.isfile(gz) else None,
        "examples": first["examples"],
        "nonzeros": first["nonzeros"],
        "highest_feature": first["highest_feature"],
        "set_bytes": first["set_bytes"],
        "names": names,
        "runs": {kind: [{k2: v for k2, v in r.items() if k2 not in ("stdout",)} for r in rs]
                 for kind, rs in runs.items()},
        "models_compared": compared,
        "expected_check": expected_check,
        "writer_check": writer_check,
        "convert_check": convert_check,
        "liblinear_stderr": runs["liblinear"][0]["stderr"].strip() if "liblinear" in runs else None,
        "liblinear_model_written": os.path.exists(os.path.join(raw, "liblinear.model")),
        "liblinear_bytes_read": liblinear_bytes_read(txt, raw) if "liblinear" in runs else None,
    }


def liblinear_bytes_read(path, raw):
    """Bytes that liblinear-train -c 0 reads from the file, when strace is there."""
    if shutil.which("strace") is None or os.path.getsize(path) > 256 * MIB:
        return None
    trace = os.path.join(raw, "liblinear.strace")
    subprocess.run(["strace", "-qq", "-o", trace, "-e", "trace=openat,read,close",
                    "liblinear-train", "-c", "0", path, os.path.join(raw, "liblinear.model")],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fd, total = None, 0
    name = re.escape(path)
    with open(trace) as f:
        for line in f:
            m = re.match(r'openat\(.*"' + name + r'".*\)\s+= (\d+)', line)
            if m:
                fd = m.group(1)
                continue
            if fd is not None:
                m = re.match(r"read\(" + fd + r",.*\)\s+= (\d+)", line)
                if m:
                    total += int(m.group(1))
                elif re.match(r"close\(" + fd + r"\)", line):
                    fd = None
    return total


# --- summary -------------------------------------------------------------------

def med(rs, key):
    return statistics.median(r[key] for r in rs)


def med_of(runs, kind, key):
    """The median of a tool's figure, or None when the tool did not run (a
    peer that is not installed)."""
    return med(runs[kind], key) if runs.get(kind) else None


def round_values(r, key):
    """The per-round figures load_bench prints as a comma-separated list."""
    v = r.get(key)
    if v is None:
        return []
    return [float(x) for x in str(v).split(",") if x]


def exact_vs_plain(rs):
    """The exact passes beside the plain perceptron's, over the rounds of
    every repetition: medians, the ratio of each round and its spread."""
    exact, plain = [], []
    for r in rs:
        exact += round_values(r, "rounds_exact_ns")
        plain += round_values(r, "rounds_reference_ns")
    if not exact or len(exact) != len(plain):
        return None
    ratios = [e / q for e, q in zip(exact, plain) if q > 0]
    m = statistics.median(ratios)
    return {"exact_ns": statistics.median(exact), "plain_ns": statistics.median(plain),
            "ratio": m, "ratio_low": min(ratios), "ratio_high": max(ratios),
            "spread": (max(ratios) - min(ratios)) / m if m > 0 else 0.0, "rounds": len(ratios),
            "layout": rs[0].get("exact_layout", ""),
            "agree": all(r.get("rounds_agree") == 1 for r in rs)}


def summarise(p, a):
    runs = p["runs"]
    s = {"cat_text": med(runs["cat_text"], "wall"), "cat_bin": med(runs["cat_bin"], "wall"),
         "fit": med(runs["fit"], "wall"), "liblinear": med_of(runs, "liblinear", "wall"),
         "sk_fit": med_of(runs, "sklearn", "fit_seconds"),
         "sk_ns": med_of(runs, "sklearn", "fit_ns_per_nonzero_pass"),
         "load": {}, "train_ns": {}, "setup_per_pass": {}, "rss": {}, "spread": {},
         "exact_vs_plain": {}}
    s["touch_mb_s"] = {}
    for kind, rs in runs.items():
        if not rs:
            continue
        s["rss"][kind] = med(rs, "rss_kb") * 1024
        key = "load_seconds" if kind.startswith("load") else "wall"
        values = [r[key] for r in rs]
        s["spread"][kind] = (max(values) - min(values)) / statistics.median(values)
        if kind.startswith("load"):
            s["load"][kind] = med(rs, "load_seconds")
            s["train_ns"][kind] = med(rs, "train_ns_per_nonzero_pass")
            if "setup_per_pass" in rs[0]:
                s["setup_per_pass"][kind] = med(rs, "setup_per_pass")
            if "touch_mb_per_s" in rs[0]:  # not in results of older runs
                s["touch_mb_s"][kind] = med(rs, "touch_mb_per_s")
            versus = exact_vs_plain(rs)
            if versus is not None:
                s["exact_vs_plain"][kind] = versus
    if runs.get("parse_alone"):  # not in results of older runs
        s["parse_mb_s"] = med(runs["parse_alone"], "parse_mb_per_s")
        s["touch_text_mb_s"] = med(runs["parse_alone"], "touch_text_mb_per_s")
        if "walk_mb_per_s" in runs["parse_alone"][0]:  # not in results of older runs
            s["walk_mb_s"] = med(runs["parse_alone"], "walk_mb_per_s")
        s["parse_spread"] = (max(r["parse_mb_per_s"] for r in runs["parse_alone"]) -
                             min(r["parse_mb_per_s"] for r in runs["parse_alone"])) / s["parse_mb_s"]
    s["train_s"] = med(runs["load_t" + str(a.thread_list[0])], "train_seconds")
    for kind in ("fit0_text", "fit0_bin"):
        if kind in runs:  # not in results of older runs
            s[kind] = med(runs[kind], "wall")
    return s


def mbps(nbytes, seconds):
    return nbytes / 1e6 / seconds if seconds > 0 else float("inf")


def fmt(x, digits=3):
    if x is None:
        return "–"
    if x == 0 or abs(x) >= 100:
        return f"{x:,.0f}"
    return f"{x:.{digits}g}"


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    ram = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                ram = int(line.split()[1]) * 1024
    def version(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True).stdout.strip().splitlines()[0]
        except (OSError, IndexError):
            return "unknown"
    def deb(pkg):
        return version(["dpkg-query", "-W", "-f=${Version}", pkg])
    return {
        "cpu": cpu, "cores": os.cpu_count(), "ram": ram,
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "loadavg": " ".join(open("/proc/loadavg").read().split()[:3]),
        "kernel": platform.release(), "compiler": version(["g++", "--version"]),
        "liblinear": deb("liblinear-tools"), "sklearn": deb("python3-sklearn"),
    }


def write_markdown(a, m, presets, path):
    L = []
    L.append("# Benchmark results\n")
    L.append(f"Machine: {m['cpu']}, {m['cores']} cores, {m['ram'] / 2**30:.1f} GiB RAM; "
             f"Linux {m['kernel']}; {m['compiler']}. Date: {m['date']}.  ")
    L.append(f"Peers: liblinear-tools {m['liblinear']}, python3-sklearn {m['sklearn']}"
             + (f" (not installed, so their rows are skipped: {', '.join(m['skipped'])})"
                if m.get("skipped") else "") + ".  ")
    L.append(f"{a.reps} repetitions, medians shown; {a.iterations} training passes; "
             f"files in the page cache; MB = 10^6 bytes. "
             f"Reading threads tried: {', '.join(map(str, a.thread_list))}. "
             f"Load average before the run: {m['loadavg']}"
             + (f", after: {m['loadavg_after']}" if "loadavg_after" in m else "")
             + " (other work on the machine adds noise).\n")

    for p in presets:
        s = p["summary"]
        T, B = p["text_bytes"], p["binary_bytes"]
        nnz = p["nonzeros"]
        L.append(f"## {p['preset']}\n")
        L.append(f"{p['examples']:,} examples, {nnz:,} nonzeros, highest feature "
                 f"{p['highest_feature']:,}; text file {T / 1e6:,.1f} MB, binary file "
                 f"{B / 1e6:,.1f} MB; the set's own size in memory (lists with terminators, "
                 f"Document records, labels, weight list) {p['set_bytes'] / 1e6:,.1f} MB.\n")
        ll = s["liblinear"]
        L.append("Reading. Time is the reader's alone for load_bench (its own clock), the whole "
                 "process for the others; spread is (slowest − fastest) ÷ median over the "
                 "repetitions; peak memory is the whole process's.\n")
        L.append("| Reader | median s | spread | MB/s | time ÷ cat | speed × liblinear | peak MB | peak ÷ set size |")
        L.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        def row(name, seconds, nbytes, cat, rss, of_set=True, kind=None):
            if seconds is None:
                L.append(f"| {name} | skipped (not installed) | | | | | | |")
                return
            ratio_set = rss / p["set_bytes"] if p["set_bytes"] and of_set else None
            spread = f"{100 * s['spread'][kind]:.0f} %" if kind in s.get("spread", {}) else "–"
            L.append(f"| {name} | {fmt(seconds)} | {spread} | {fmt(mbps(nbytes, seconds))} | {fmt(seconds / cat)} | "
                     f"{fmt(ll / seconds) if nbytes == T and ll else '–'} | {fmt(rss / 1e6)} | "
                     f"{fmt(ratio_set)} |")
        row("cat text", s["cat_text"], T, s["cat_text"], s["rss"]["cat_text"], of_set=False,
            kind="cat_text")
        for t in a.thread_list:
            kind = f"load_t{t}"
            row(p["names"][kind], s["load"][kind], T, s["cat_text"], s["rss"][kind], kind=kind)
        row(p["names"]["load_pipe"], s["load"]["load_pipe"], T, s["cat_text"], s["rss"]["load_pipe"],
            kind="load_pipe")
        if "load_gz" in s["load"]:
            # MB/s of the text the compressed file holds.
            row(p["names"]["load_gz"] + f" ({p['gzip_bytes'] / 1e6:,.1f} MB compressed)",
                s["load"]["load_gz"], T, s["cat_text"], s["rss"]["load_gz"], kind="load_gz")
        row("liblinear-train -c 0 (reader alone)", ll, T, s["cat_text"], s["rss"].get("liblinear"),
            kind="liblinear")
        row("cat binary", s["cat_bin"], B, s["cat_bin"], s["rss"]["cat_bin"], of_set=False,
            kind="cat_bin")
        row(p["names"]["load_bin"], s["load"]["load_bin"], B, s["cat_bin"], s["rss"]["load_bin"],
            kind="load_bin")
        L.append("")
        L.append(f"Training, {a.iterations} passes (ns per nonzero per pass).\n")
        L.append("| Trainer | median ns/nonzero/pass | × scikit-learn |")
        L.append("|---|---:|---:|")
        for kind in ["load_t" + str(t) for t in a.thread_list] + ["load_pipe", "load_gz", "load_bin",
                                                                   "load_bin_plain"]:
            if kind not in s["train_ns"]:
                continue
            ns = s["train_ns"][kind]
            L.append(f"| ours, set loaded by {p['names'][kind].replace('load_bench ', '')} | "
                     f"{fmt(ns)} | {fmt(ns / s['sk_ns']) if s['sk_ns'] else '–'} |")
        if s["sk_ns"] is not None:
            L.append(f"| scikit-learn Perceptron fit (CSR, float64) | {fmt(s['sk_ns'])} | 1 |")
        else:
            L.append("| scikit-learn Perceptron fit (CSR, float64) | skipped (not installed) | |")
        L.append("")
        versus = s.get("exact_vs_plain", {})
        if versus:
            L.append("The exact passes beside a plain perceptron's (float weights, products summed in double "
                     "in the list's order, no bound, no extended precision; timed only, never a model), "
                     "over the same lists and weight layout, pass for pass in turn in the same process, "
                     "on one core; ratio of each round, median and range over all rounds.\n")
            L.append("| Estimate kernel | layout | exact ns/nonzero/pass | plain ns/nonzero/pass | "
                     "exact ÷ plain | range | rounds |")
            L.append("|---|---|---:|---:|---:|---:|---:|")
            for kind, name in (("load_bin", "default"), ("load_bin_plain", "plain")):
                v = versus.get(kind)
                if v is None:
                    continue
                L.append(f"| {name} | {v['layout']} | {fmt(v['exact_ns'])} | {fmt(v['plain_ns'])} | "
                         f"{v['ratio']:.3f} | {v['ratio_low']:.3f}–{v['ratio_high']:.3f} | {v['rounds']} |")
            L.append("")
        L.append("End to end.\n")
        L.append("| Run | median s | × cat text | peak MB | peak ÷ set size |")
        L.append("|---|---:|---:|---:|---:|")
        L.append(f"| tallow_fit (load, {a.iterations} passes, model file) | {fmt(s['fit'])} | "
                 f"{fmt(s['fit'] / s['cat_text'])} | {fmt(s['rss']['fit'] / 1e6)} | "
                 f"{fmt(s['rss']['fit'] / p['set_bytes'])} |")
        if ll is not None:
            L.append(f"| liblinear-train -c 0 (reads only) | {fmt(ll)} | {fmt(ll / s['cat_text'])} | "
                     f"{fmt(s['rss']['liblinear'] / 1e6)} | "
                     f"{fmt(s['rss']['liblinear'] / p['set_bytes'])} |")
        else:
            L.append("| liblinear-train -c 0 (reads only) | skipped (not installed) | | | |")
        if s["sk_fit"] is not None:
            L.append(f"| scikit-learn Perceptron, fit alone | {fmt(s['sk_fit'])} | "
                     f"{fmt(s['sk_fit'] / s['cat_text'])} | {fmt(s['rss']['sklearn'] / 1e6)} | "
                     f"{fmt(s['rss']['sklearn'] / p['set_bytes'])} |")
        else:
            L.append("| scikit-learn Perceptron, fit alone | skipped (not installed) | | | |")
        for kind in ("convert_t2b", "convert_pipe", "convert_b2t"):
            if kind in p["runs"]:
                wall = med(p["runs"][kind], "wall")
                L.append(f"| {p['names'][kind]} | {fmt(wall)} | {fmt(wall / s['cat_text'])} | "
                         f"{fmt(s['rss'][kind] / 1e6)} | {fmt(s['rss'][kind] / p['set_bytes'])} |")
        L.append("")
        versus_ll = (f"tallow_fit end to end takes {fmt(s['fit'] / ll)} × the time of liblinear's "
                     f"reader alone; liblinear holds {fmt(s['rss']['liblinear'] / nnz)} bytes per "
                     f"nonzero at its peak, " if ll is not None else "")
        L.append(f"Ratios: {versus_ll}load_bench holds "
                 f"{fmt(s['rss']['load_t' + str(a.thread_list[0])] / nnz)} bytes per nonzero at its peak. "
                 f"Model files identical in all {p['models_compared']} comparisons "
                 f"(every thread count, pipe, binary file with either estimate kernel, tallow_fit)"
                 + ({True: "; the model is the one bench/expected_models.txt lists for the set",
                     None: ""}.get(p.get("expected_check"), ""))
                 + ("; the library's binary writer reproduces the generator's binary file byte for byte"
                    if p["writer_check"] else "")
                 + ("; tallow_convert's binary file from the text (and from a pipe) is the generator's"
                    if p.get("convert_check") else "") + ".\n")

    # liblinear's -c 0
    p0 = presets[0]
    L.append("## Notes\n")
    if p0.get("liblinear_stderr") is not None:
        msg = p0["liblinear_stderr"].splitlines()[-1] if p0["liblinear_stderr"] else "(nothing)"
        note = (f"`liblinear-train -c 0` exits with status 1 after printing \"{msg}\" and writes no "
                f"model file{'' if not p0['liblinear_model_written'] else ' (but a model file appeared!)'}")
        if p0["liblinear_bytes_read"] is not None:
            note += (f"; on the {p0['preset']} set it read {p0['liblinear_bytes_read']:,} bytes of the "
                     f"{p0['text_bytes']:,}-byte file "
                     f"({p0['liblinear_bytes_read'] / p0['text_bytes']:.2f} passes over it) before stopping")
        L.append(f"- {note}. So its time is the time of its reader alone.")
    L.append("- scikit-learn's Perceptron is fitted on a CSR matrix built by the benchmark from the "
             "binary example file (same values), converted to float64 beforehand; only `fit` is timed. "
             "It updates its bias differently, so it is a peer for speed, not for results.")
    L.append("- load_bench times the library's `ORVL_read_documents` and the trainer's passes with its "
             "own clock; its peak memory includes the training state.\n")
    for p in presets:
        s = summarise(p, a)
        if "parse_mb_s" not in s:
            continue
        ipp = p.get("parse_instructions_per_pair")
        L.append(f"- Parse alone, {p['preset']} (`load_bench --parse-alone`: text in memory, the pairs' "
                 f"room touched, one thread): {s['parse_mb_s']:.0f} MB/s (median, spread "
                 f"{100 * s['parse_spread']:.0f} %)"
                 + (f", {ipp:.0f} instructions per pair (callgrind, first 20 MB)" if ipp else "")
                 + f"; a bare first touch of the set's {p['set_bytes'] / 1e6:.0f} MB of fresh memory "
                 f"alone runs at {s['touch_text_mb_s']:.0f} MB/s of its text.")
    L.append("")

    # Targets, as measured (no pass/fail of the run depends on them).
    target_preset = next((p for p in presets if p["preset"] == "large"), presets[-1])
    L.append(f"## Targets ({target_preset['preset']} preset)\n")
    L.append("| Target | measured | target |")
    L.append("|---|---:|---:|")
    s = target_preset["summary"]
    T = target_preset["text_bytes"]
    top = max(a.thread_list)
    cat_text = mbps(T, s["cat_text"])
    text_top = mbps(T, s["load"][f"load_t{top}"])
    L.append(f"| text reading, {top} threads (MB/s) | {fmt(text_top)} "
             f"({fmt(text_top / cat_text)} × cat) | ≥ {fmt(cat_text / 2)} (half of cat) |")
    # All cores and 8 against cat, each with a bare first touch of the set's
    # memory by as many threads beside it: what no parser can go below.
    for t in sorted({top, 8} & set(a.thread_list), reverse=True):
        kind = f"load_t{t}"
        speed = mbps(T, s["load"][kind])
        L.append(f"| text reading, {t} threads, speed ÷ cat's | {fmt(speed / cat_text)} | ≥ 0.5 |")
        if kind in s["touch_mb_s"]:
            touch = s["touch_mb_s"][kind]
            L.append(f"| bare first touch of the set's memory, {t} threads (MB/s of the text) | "
                     f"{fmt(touch)} ({fmt(touch / cat_text)} × cat; the reading {fmt(speed / touch)} "
                     f"× it) | |")
    if "parse_mb_s" in s:
        L.append(f"| parse alone, one thread, text in memory, output touched (MB/s) | "
                 f"{fmt(s['parse_mb_s'])} (spread {100 * s['parse_spread']:.0f} %) | ≥ 1,000 |")
        L.append(f"| bare first touch of the set's memory, one thread (MB/s of the text) | "
                 f"{fmt(s['touch_text_mb_s'])} | |")
        if "walk_mb_s" in s:
            L.append(f"| walk from blank to blank alone, one thread, same text (MB/s; the parse's "
                     f"floor) | {fmt(s['walk_mb_s'])} | |")
    ipp = target_preset.get("parse_instructions_per_pair")
    L.append(f"| parse alone, instructions per pair (callgrind, first 20 MB) | "
             + (f"{ipp:.1f}" if ipp else "not counted (run with --callgrind)") + " | |")
    if 8 in a.thread_list and top > 8:
        L.append(f"| text reading, {top} threads ÷ 8 threads | "
                 f"{fmt(s['load']['load_t8'] / s['load'][f'load_t{top}'])} | ≥ 1.5 |")
    if 1 in a.thread_list:
        L.append(f"| text reading, 1 thread (MB/s) | {fmt(mbps(T, s['load']['load_t1']))} | ≥ 800 |")
    L.append(f"| text reading from a pipe ÷ from the file, {top} threads | "
             f"{fmt(s['load'][f'load_t{top}'] / s['load']['load_pipe'])} | ≥ 0.5 |")
    if "fit0_text" in s:
        L.append(f"| `tallow_fit FILE m 0`, text, time ÷ cat's | {fmt(s['fit0_text'] / s['cat_text'])} "
                 f"({fmt(s['fit0_text'])} s) | ≤ 3 |")
        L.append(f"| `tallow_fit FILE m 0`, binary, time ÷ cat's | {fmt(s['fit0_bin'] / s['cat_bin'])} "
                 f"({fmt(s['fit0_bin'])} s) | ≤ 2 |")
    bin_mbps = mbps(target_preset["binary_bytes"], s["load"]["load_bin"])
    cat_bin = mbps(target_preset["binary_bytes"], s["cat_bin"])
    L.append(f"| binary reading (MB/s) | {fmt(bin_mbps)} | ≥ {fmt(cat_bin / 2)} (half of cat) |")
    L.append(f"| training, one core, set from the binary file (ns/nonzero/pass) | "
             f"{fmt(s['train_ns']['load_bin'])} | ≤ 1 |")
    if "load_bin_plain" in s["train_ns"]:
        L.append(f"| the same with the plain estimate kernel (ns/nonzero/pass) | "
                 f"{fmt(s['train_ns']['load_bin_plain'])} | |")
    if "load_bin" in s["setup_per_pass"]:
        L.append(f"| set-up ÷ one training pass | {fmt(s['setup_per_pass']['load_bin'])} | ≤ 0.1 |")
    wide = next((p for p in presets if p["preset"] == "wide"), None)
    for p in [target_preset] + ([wide] if wide is not None and wide is not target_preset else []):
        v = p["summary"].get("exact_vs_plain", {}).get("load_bin")
        if v is not None:
            L.append(f"| exact pass ÷ plain perceptron's, {p['preset']} (median of {v['rounds']} rounds) | "
                     f"{v['ratio']:.3f} ({v['ratio_low']:.3f}–{v['ratio_high']:.3f}) | ≤ 1.10 |")
    if wide is not None and target_preset is not wide:
        L.append(f"| wide ÷ {target_preset['preset']}, ns/nonzero/pass | "
                 f"{fmt(wide['summary']['train_ns']['load_bin'] / s['train_ns']['load_bin'])} | ≤ 2 |")
    limit = 1.15 * target_preset["set_bytes"] + 64 * MIB
    for kind, what in (("load_t" + str(max(a.thread_list)), "from a file"), ("load_pipe", "from a pipe")):
        L.append(f"| peak memory {what}, {max(a.thread_list)} threads (MB) | "
                 f"{fmt(s['rss'][kind] / 1e6)} | ≤ {fmt(limit / 1e6)} |")
    L.append(f"| peak memory, tallow_fit (MB) | {fmt(s['rss']['fit'] / 1e6)} | ≤ {fmt(limit / 1e6)} |")
    for kind in ("convert_t2b", "convert_pipe", "convert_b2t"):
        if kind in s["rss"]:
            L.append(f"| peak memory, {target_preset['names'][kind]} (MB) | {fmt(s['rss'][kind] / 1e6)} | ≤ 256 |")
    L.append("")
    with open(path, "w") as f:
        f.write("\n".join(L))


def write_chart(a, m, presets, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(13, 5.2))
    # Sets of a few MB show process start-up more than reading.
    for p in [p for p in presets if p["text_bytes"] >= 10e6] or presets:
        s = p["summary"]
        T = p["text_bytes"]
        ys = [mbps(T, s["load"][f"load_t{t}"]) for t in a.thread_list]
        ax1.plot(a.thread_list, ys, marker="o", label=f"ours, {p['preset']} ({T / 1e6:,.0f} MB)")
    big = max(presets, key=lambda p: p["text_bytes"])
    if big["summary"]["liblinear"] is not None:
        ax1.axhline(mbps(big["text_bytes"], big["summary"]["liblinear"]), color="grey", linestyle="--",
                    label=f"liblinear reader, {big['preset']}")
    ax1.axhline(mbps(big["text_bytes"], big["summary"]["cat_text"]), color="black", linestyle=":",
                label=f"cat, {big['preset']}")
    top = max(a.thread_list)
    bs = big["summary"]
    ax1.plot([top], [mbps(big["text_bytes"], bs["load"]["load_pipe"])], marker="s", linestyle="none",
             color="tab:purple", label=f"ours from a pipe, {big['preset']}")
    ax1.axhline(mbps(big["text_bytes"], bs["cat_text"]) / 2, color="red", linestyle="-.", linewidth=1,
                label="target, all cores: half of cat")
    if 1 in a.thread_list:
        ax1.plot([1], [800], marker="x", markersize=9, linestyle="none", color="red",
                 label="target, one thread: 800 MB/s")
    ax1.set_yscale("log")
    ax1.set_xlabel("reading threads")
    ax1.set_ylabel("text reading throughput (MB/s, log)")
    ax1.set_xticks(a.thread_list)
    ax1.set_title("Reading a text example file")
    ax1.grid(True, which="both", alpha=0.3)
    ax1.legend(fontsize=8)

    k1 = "load_t" + str(a.thread_list[0])
    kt = "load_t" + str(max(a.thread_list))
    series = [
        ("cat", lambda s: s["cat_text"]),
        (f"ours: load, {a.thread_list[0]} thread", lambda s: s["load"][k1]),
        (f"ours: load, {max(a.thread_list)} threads", lambda s: s["load"][kt]),
        (f"ours: {a.iterations} training passes", lambda s: s["train_s"]),
        ("tallow_fit end to end", lambda s: s["fit"]),
        ("liblinear reader (-c 0)", lambda s: s["liblinear"]),
        (f"scikit-learn fit, {a.iterations} passes", lambda s: s["sk_fit"]),
    ]
    # Sets with far more features than examples (wide) cost differently per
    # byte; they are shown as separate marks, not joined to the others.
    def is_wide(p):
        return p["highest_feature"] > 10 * max(p["examples"], 1)
    ordered = sorted(presets, key=lambda p: p["text_bytes"])
    joined = [p for p in ordered if not is_wide(p)]
    apart = [p for p in ordered if is_wide(p)]
    series = [(label, get) for label, get in series if all(get(p["summary"]) is not None for p in presets)]
    for label, get in series:
        line, = ax2.plot([p["text_bytes"] / 1e6 for p in joined],
                         [get(p["summary"]) for p in joined], marker="o", label=label)
        if apart:
            ax2.plot([p["text_bytes"] / 1e6 for p in apart], [get(p["summary"]) for p in apart],
                     marker="D", markerfacecolor="none", linestyle="none", color=line.get_color())
    xs = [p["text_bytes"] / 1e6 for p in ordered]
    for x, p in zip(xs, ordered):
        ax2.annotate(p["preset"] + (" (hollow)" if is_wide(p) else ""), (x, 0), xycoords=("data", "axes fraction"), fontsize=8,
                     textcoords="offset points", xytext=(0, 4), ha="center")
    ax2.set_xscale("log")
    ax2.set_yscale("log")
    ax2.set_xlabel("text file size (MB, log)")
    ax2.set_ylabel("median time (s, log)")
    ax2.set_title("Time against file size")
    ax2.grid(True, which="both", alpha=0.3)
    ax2.legend(fontsize=8)
    fig.suptitle(f"{m['cpu']}, {m['cores']} cores, {m['ram'] / 2**30:.0f} GiB, {m['date']}", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def write_reports(a, m, presets, log):
    md = os.path.join(a.results, "results.md")
    png = os.path.join(a.results, "chart.png")
    write_markdown(a, m, presets, md)
    try:
        write_chart(a, m, presets, png)
        log(f"wrote {md} and {png}")
    except ImportError:
        log(f"wrote {md}; no chart: matplotlib is not installed")


def main():
    a = parse_args()
    os.makedirs(os.path.join(a.results, "raw"), exist_ok=True)
    saved = os.path.join(a.results, "raw", "results.json")
    if a.report_only:
        with open(saved) as f:
            data = json.load(f)
        for key in ("reps", "iterations", "thread_list"):
            setattr(a, key, data["args"][key])
        a.peers = data["args"].get("peers", ["liblinear", "sklearn"])
        for p in data["presets"]:
            p["summary"] = summarise(p, a)
        write_reports(a, data["machine"], data["presets"], print)
        return
    log_path = os.path.join(a.results, "raw", "run.log")
    logf = open(log_path, "a")

    def log(msg):
        print(msg, flush=True)
        logf.write(msg + "\n")
        logf.flush()

    if shutil.which(TIME) is None:
        raise SystemExit(f"run_bench: {TIME} not found (bench/run.sh installs it)")
    a.peers = sorted(peers_present())
    m = machine()
    m["skipped"] = sorted({"liblinear", "sklearn"} - set(a.peers))
    for peer in m["skipped"]:
        log(f"run_bench: {peer} is not installed: its rows are skipped")
    log(f"benchmark {m['date']}: presets {a.presets}, {a.reps} repetitions, threads {a.thread_list}")
    presets = []
    try:
        for name in a.presets.split(","):
            p = measure_preset(a, name, log)
            p["summary"] = summarise(p, a)
            presets.append(p)
    except Mismatch as e:
        log(f"\nFAILED: {e}\n")
        sys.exit(1)
    m["loadavg_after"] = " ".join(open("/proc/loadavg").read().split()[:3])
    with open(saved, "w") as f:
        json.dump({"machine": m, "args": vars(a), "presets": presets}, f, indent=1, default=str)
    write_reports(a, m, presets, log)


if __name__ == "__main__":
    main()

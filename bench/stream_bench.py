#!/usr/bin/python3
"""Streamed training against training in memory, on the bench's sets.

For each file: stream_bench in memory and streamed, in turn (A B A B ...),
the medians of the pass time, the first pass (or the read) and the peak
resident set, with the ratio of the pass times taken pair by pair; the two
models must be the same bytes. Then the scale run: tallow_fit on a text set
under an address-space limit of the set's size / 2.5 (it streams by itself)
writes the same report and model as tallow_fit without a limit, and so
does the same set piped in through cat (it can't be read twice: it goes to
a binary example file of its own once it outgrows the room).

The pass ratio is also taken paired in one process (stream_bench --paired):
pass k in memory, then pass k streamed, each alone, so that the two passes
of a pair are a fraction of a second apart; on a shared machine whose speed
moves by the minute that ratio scatters far less than the one of whole runs
a few seconds apart. Its median over every pass of every round is printed
beside the other.

  bench/stream_bench.py --bin build/bin [--data /work/benchdata]
                        [--preset large] [--rounds 5] [--iterations 5]
                        [--scale-preset medium]
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile


def key_values(text):
    out = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            out[k] = v
    return out


def stream_bench(binary, path, iterations, in_memory, model):
    cmd = [binary, path, "--iterations", str(iterations), "--model", model]
    if in_memory:
        cmd.append("--in-memory")
    r = subprocess.run(cmd, capture_output=True, text=True, check=True)
    return key_values(r.stdout)


def compare(a, path, tmp):
    sb = os.path.join(a.bin, "stream_bench")
    rows = {"in_memory": [], "streamed": []}
    ratios = []
    for _ in range(a.rounds):
        mem = stream_bench(sb, path, a.iterations, True, os.path.join(tmp, "mem.mod"))
        st = stream_bench(sb, path, a.iterations, False, os.path.join(tmp, "st.mod"))
        if not filecmp.cmp(os.path.join(tmp, "mem.mod"), os.path.join(tmp, "st.mod"), shallow=False):
            sys.exit(f"{path}: the streamed model differs from the one in memory")
        rows["in_memory"].append(mem)
        rows["streamed"].append(st)
        ratios.append(float(st["pass_seconds"]) / float(mem["pass_seconds"]))
    med = lambda mode, k: statistics.median(float(r[k]) for r in rows[mode])
    name = os.path.basename(path)
    for mode in ("in_memory", "streamed"):
        print(f"| {name} | {mode} | {med(mode, 'read_seconds'):.3f} | {med(mode, 'pass_seconds'):.3f} "
              f"| {med(mode, 'errors_seconds'):.3f} | {med(mode, 'peak_rss_kb') / 1024:.1f} |")
    print(f"| {name} | streamed / in memory, pass (median of pairs of runs) | | "
          f"{statistics.median(ratios):.2f} (min {min(ratios):.2f}, max {max(ratios):.2f}) | | |")
    paired = []
    for _ in range(a.rounds):
        model = os.path.join(tmp, "paired.mod")
        out = subprocess.run([sb, path, "--iterations", str(a.iterations), "--paired",
                              "--model", model], capture_output=True, text=True, check=True).stdout
        if not filecmp.cmp(model, model + ".in_memory", shallow=False):
            sys.exit(f"{path}: the streamed model differs from the one in memory (paired)")
        for line in out.splitlines():
            if line.startswith("paired_pass="):
                _, memory, streamed = line.split("=", 1)[1].split()
                paired.append(float(streamed) / float(memory))
    q = statistics.quantiles(paired, n=4)
    print(f"| {name} | streamed / in memory, pass, paired in one process (median of "
          f"{len(paired)} passes) | | {statistics.median(paired):.2f} (quartiles {q[0]:.2f}, "
          f"{q[2]:.2f}; min {min(paired):.2f}, max {max(paired):.2f}) | | |")


def scale_run(a, tmp):
    path = os.path.join(a.data, f"{a.scale_preset}.txt")
    fit = os.path.join(a.bin, "tallow_fit")
    limit = int(os.path.getsize(path) / 2.5)
    env = dict(os.environ, TALLOW_STREAMING="never")
    free = subprocess.run(["/usr/bin/time", "-f", "%M", fit, path, os.path.join(tmp, "free.mod"),
                           str(a.iterations)], capture_output=True, text=True, env=env)
    env = dict(os.environ)
    env.pop("TALLOW_STREAMING", None)
    capped = subprocess.run(["/usr/bin/time", "-f", "%M", "prlimit", f"--as={limit}", fit, path,
                             os.path.join(tmp, "capped.mod"), str(a.iterations)],
                            capture_output=True, text=True, env=env)
    held = subprocess.run(["prlimit", f"--as={limit}", fit, path, os.path.join(tmp, "held.mod"),
                           str(a.iterations)], capture_output=True, text=True,
                          env=dict(os.environ, TALLOW_STREAMING="never"))
    same = (capped.returncode == 0 and capped.stdout == free.stdout and
            filecmp.cmp(os.path.join(tmp, "free.mod"), os.path.join(tmp, "capped.mod"), shallow=False))
    print(f"\nScale run: {os.path.basename(path)} ({os.path.getsize(path)} bytes) under "
          f"prlimit --as={limit} (the set's size / 2.5):")
    print(f"- in memory without a limit: status {free.returncode}, peak {int(free.stderr.split()[-1]) / 1024:.1f} MiB")
    print(f"- in memory under the limit: status {held.returncode} ({held.stderr.strip().splitlines()[-1] if held.stderr.strip() else ''})")
    print(f"- automatic under the limit: status {capped.returncode}, peak "
          f"{int(capped.stderr.split()[-1]) / 1024:.1f} MiB, report and model "
          f"{'the same bytes' if same else 'DIFFERENT'}")
    piped = subprocess.run(["sh", "-c", 'cat "$1" | exec /usr/bin/time -f %M prlimit --as="$2" '
                            '"$3" /dev/stdin "$4" "$5"', "sh", path, str(limit), fit,
                            os.path.join(tmp, "piped.mod"), str(a.iterations)],
                           capture_output=True, text=True, env=env)
    piped_same = (piped.returncode == 0 and piped.stdout == free.stdout and
                  filecmp.cmp(os.path.join(tmp, "free.mod"), os.path.join(tmp, "piped.mod"),
                              shallow=False))
    print(f"- piped through cat, automatic under the limit: status {piped.returncode}, peak "
          f"{int(piped.stderr.split()[-1]) / 1024:.1f} MiB, report and model "
          f"{'the same bytes' if piped_same else 'DIFFERENT'}")
    return same and piped_same


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--data", default="/work/benchdata")
    ap.add_argument("--preset", default="large")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--iterations", type=int, default=5)
    ap.add_argument("--scale-preset", default="large")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        print(f"load: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} on {os.cpu_count()} cpus; "
              f"{a.iterations} passes, {a.rounds} rounds (medians)\n")
        print("| file | mode | read or first pass s | pass s | error count s | peak RSS MiB |")
        print("|---|---|---|---|---|---|")
        for ext in ("bin", "txt"):
            compare(a, os.path.join(a.data, f"{a.preset}.{ext}"), tmp)
        ok = scale_run(a, tmp)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

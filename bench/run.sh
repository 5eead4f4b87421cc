#!/bin/sh
# The benchmark (make bench): installs the peer tools when missing, generates
# the example sets, and runs every tool on them side by side.
#
# usage: bench/run.sh [--quick] [--presets small,medium,large,wide]
#                     [--reps N] [--iterations K] [--threads 1,2,4,...] [--rounds R]
#                     [--build DIR] [--publish] [--callgrind]
#
#   --quick    small and medium only, 3 repetitions: for trying it out
#   --presets  which sets to run (leave out large/wide when disk or time is short)
#   --rounds   rounds of the exact training passes beside a plain perceptron's,
#              pass for pass, per repetition of the binary-file runs (default 3)
#   --build    build directory with bin/tallow_fit and bin/load_bench (default build)
#   --publish  write the results to bench/results/ (the tracked ones) instead
#   --callgrind  also count the parse alone's instructions per pair (valgrind)
#
# Writes results.md and chart.png to DIR/bench-results/ (build/bench-results/
# by default, untracked), or to bench/results/ with --publish; the raw output
# of every run goes to raw/ beside them, the example sets to bench/data/.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$root/build
presets=small,medium,large,wide
quick=0
publish=0
seed=1
pass=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1; presets=small,medium; pass="$pass --quick" ;;
    --presets) presets=$2; shift ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    --reps|--iterations|--threads|--rounds) pass="$pass $1 $2"; shift ;;
    --callgrind) pass="$pass --callgrind" ;;
    --seed) seed=$2; shift ;;
    --publish) publish=1 ;;
    *) echo "bench/run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
data=$here/data
if [ "$publish" -eq 1 ]; then
  results=$here/results
else
  results=$build/bench-results
fi
bin=$build/bin
for prog in tallow_fit tallow_convert load_bench gen_examples; do
  if [ ! -x "$bin/$prog" ]; then
    echo "bench/run.sh: $bin/$prog is missing; build first (make build)" >&2
    exit 1
  fi
done

# Peers, from Debian. The python on PATH may lack these modules, so the
# system interpreter is used throughout.
need=""
for pkg in liblinear-tools python3-sklearn python3-scipy python3-matplotlib time; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "installing:$need"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq --no-install-recommends $need ||
      echo "bench/run.sh: could not install:$need" >&2
  else
    echo "bench/run.sh: missing packages:$need (run as root to install them)" >&2
  fi
fi
# Only time is needed for every row; a missing peer is a skipped row.
if [ ! -x /usr/bin/time ]; then
  echo "bench/run.sh: /usr/bin/time is missing (Debian package time)" >&2
  exit 1
fi

# Room for a preset: its text and binary files plus a margin, in MB.
room_mb() {
  case $1 in
    small) echo 10 ;;
    medium) echo 600 ;;
    large) echo 4500 ;;
    wide) echo 1500 ;;
    *) echo 1000 ;;
  esac
}

mkdir -p "$data" "$results/raw"
gen_id=$(cksum < "$bin/gen_examples" | cut -d' ' -f1)
kept=""
for p in $(echo "$presets" | tr ',' ' '); do
  stamp="$data/$p.stamp"
  want="generator $gen_id preset $p seed $seed"
  if [ -f "$data/$p.txt" ] && [ -f "$data/$p.bin" ] && [ -f "$stamp" ] &&
     [ "$(cat "$stamp")" = "$want" ]; then
    kept="$kept,$p"
    continue
  fi
  rm -f "$data/$p.txt" "$data/$p.bin" "$data/$p.txt.gz" "$stamp"
  avail=$(df -Pm "$data" | awk 'NR == 2 { print $4 }')
  if [ "$avail" -lt "$(room_mb "$p")" ]; then
    echo "bench/run.sh: skipping $p: ${avail} MB free in $data, $(room_mb "$p") MB needed" >&2
    continue
  fi
  echo "generating $p"
  "$bin/gen_examples" --preset "$p" --seed "$seed" --out "$data/$p.txt" --binary "$data/$p.bin"
  echo "$want" > "$stamp"
  kept="$kept,$p"
done
kept=${kept#,}
# The text file compressed, for the reading speed of gzip input; only for the
# sets of a few hundred MB at most, to keep the run short.
for p in $(echo "$kept" | tr ',' ' '); do
  case $p in
    small|medium)
      if [ ! -f "$data/$p.txt.gz" ] || [ "$data/$p.txt" -nt "$data/$p.txt.gz" ]; then
        echo "compressing $p"
        gzip -6 -c "$data/$p.txt" > "$data/$p.txt.gz.part" && mv "$data/$p.txt.gz.part" "$data/$p.txt.gz"
      fi ;;
  esac
done
if [ -z "$kept" ]; then
  echo "bench/run.sh: no example set to run" >&2
  exit 1
fi

# shellcheck disable=SC2086
/usr/bin/python3 "$here/run_bench.py" --bin "$bin" --data "$data" --results "$results" \
  --presets "$kept" $pass
# The Python table (python.md in the results directory, bench/results/ with
# --publish): the large preset when it is there.
case ",$kept," in
  *,large,*) /usr/bin/python3 "$here/python_bench.py" --data "$data" --results "$results" \
               --presets large --pythonpath "$build/python"
             # The cluster table (dask.md): the large preset in 4 files, a
             # local cluster of 4 worker processes against one process; the
             # parts are kept under the build tree.
             /usr/bin/python3 "$here/dask_bench.py" --data "$data" --results "$results" \
               --preset large --parts 4 --workers 4 --work "$build/dask-parts" \
               --pythonpath "$build/python"
             # The streamed table (stream.md): training that reads the file
             # again each pass against training in memory, and the scale run
             # under an address-space limit of the set's size / 2.5.
             /usr/bin/python3 "$here/stream_bench.py" --bin "$bin" --data "$data" \
               --preset large --scale-preset large > "$results/stream.md" ;;
esac

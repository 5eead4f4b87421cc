#!/bin/sh
# Builds the fuzz targets with clang (installing clang and its fuzzer runtime
# from the distribution's packages when they are missing) and runs each one.
#
#   sh fuzz/run.sh                  every target for FUZZ_SECONDS (default 600) s
#   sh fuzz/run.sh 3600 text_model  the named targets for an hour each
#   sh fuzz/run.sh --smoke          every target for FUZZ_SMOKE_SECONDS (30) s
#
# Targets run side by side, FUZZ_JOBS at a time (default: one per core).
# Inputs that reach new code are kept in build-fuzz/corpus/<target>/ (the
# seeds in fuzz/corpus/<target>/ are only read), findings are written to
# build-fuzz/findings/<target>/ and each run's output to build-fuzz/logs/.
# A smoke run starts from the seeds alone, every time, and logs to
# build-fuzz/logs-smoke/, so that its 30 seconds are spent fuzzing and it
# leaves the long runs' logs alone.
# TALLOW_FUZZ_KNOWN (see fuzz_support.h) is passed on to the targets.
# The exit status is 1 when any target found a crash, a wrong result, an
# out-of-memory or a timeout.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=$root/build-fuzz

all_targets="text_examples binary_examples example_header model_header text_model binary_model iteration_count perceptron csr_examples"
seconds=${FUZZ_SECONDS:-600}
smoke=no
if [ "${1:-}" = "--smoke" ]; then
  seconds=${FUZZ_SMOKE_SECONDS:-30}
  smoke=yes
  shift
fi
case "${1:-}" in
  '' | *[!0-9]*) ;;
  *) seconds=$1; shift ;;
esac
targets=${*:-$all_targets}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${FUZZ_JOBS:-$cores}

# ---- clang and its fuzzer runtime -------------------------------------------
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
can_build() {
  command -v clang++ >/dev/null 2>&1 || return 1
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    > "$probe_dir/probe.cc"
  clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cc" -o "$probe_dir/probe" \
    >/dev/null 2>&1
}
apt_install() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz/run.sh: missing $* (run as root to install them, or install them yourself)" >&2
    exit 1
  fi
  echo "fuzz/run.sh: installing $*"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}
if ! can_build || ! command -v cmake >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then apt-get update -qq; fi
  command -v cmake >/dev/null 2>&1 || apt_install cmake make
  command -v clang++ >/dev/null 2>&1 || apt_install clang
  if ! can_build; then
    # The fuzzer runtime comes in its own package, named after clang's version.
    version=$(clang++ --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
    apt_install "libclang-rt-$version-dev"
  fi
  can_build || { echo "fuzz/run.sh: clang cannot build a fuzz target here" >&2; exit 1; }
fi

# ---- build ----------------------------------------------------------------------
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt"; then
  rm -rf "$build"  # configured with another compiler before
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALLOW_FUZZ=ON -DTALLOW_TESTS=OFF -DTALLOW_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_targets -j "$cores"

# ---- run ------------------------------------------------------------------------
options_for() {
  case $1 in
    text_examples | csr_examples) echo "-max_len=8192" ;;
    binary_examples) echo "-max_len=8192 -use_value_profile=1" ;;
    example_header | model_header) echo "-max_len=1024 -use_value_profile=1" ;;
    text_model) echo "-max_len=8192 -use_value_profile=1" ;;
    binary_model) echo "-max_len=8192 -use_value_profile=1" ;;
    iteration_count) echo "-max_len=64 -use_value_profile=1" ;;
  esac
}

# The sanitizer keeps a few hundred bytes for every thread ever started, and
# the text reader starts threads on every run: a process is therefore run
# for at most FUZZ_SEGMENT seconds (about 4 million runs of that target) and
# then started afresh on the corpus it has grown, well below the memory limit.
segment=${FUZZ_SEGMENT:-3600}

logs=$build/logs
corpora=$build/corpus
if [ "$smoke" = yes ]; then
  logs=$build/logs-smoke
  corpora=$build/smoke-corpus
  rm -rf "$corpora"
fi
mkdir -p "$logs"
run_target() {
  t=$1
  corpus=$corpora/$t
  findings=$build/findings/$t
  mkdir -p "$corpus" "$findings"
  ls "$findings" > "$logs/$t.before"
  : > "$logs/$t.log"
  left=$seconds
  while [ "$left" -gt 0 ]; do
    now=$left
    [ "$now" -le "$segment" ] || now=$segment
    left=$((left - now))
    # The records are owned and freed by what they are read into, so leaks
    # are checked (libFuzzer's own check after runs that allocate).
    # shellcheck disable=SC2046
    ASAN_OPTIONS=quarantine_size_mb=64 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/fuzz/${t}_fuzz" "$corpus" "$root/fuzz/corpus/$t" \
      -max_total_time="$now" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 \
      -dict="$root/fuzz/dicts/$t.dict" -artifact_prefix="$findings/" \
      $(options_for "$t") >> "$logs/$t.log" 2>&1 || return $?
  done
}

echo "fuzzing for ${seconds}s each, $jobs at a time: $targets"
running=0
for t in $targets; do
  [ -x "$build/fuzz/${t}_fuzz" ] || { echo "fuzz/run.sh: no target $t" >&2; exit 1; }
  (if run_target "$t"; then s=0; else s=$?; fi; echo "$s" > "$logs/$t.status") &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait

failed=0
printf '%-16s %12s %8s %8s  %s\n' target executions cov ft findings
for t in $targets; do
  log=$logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | awk '{ n += $1 } END { print n }')
  last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -n 1)
  cov=$(echo "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  new=$(ls "$build/findings/$t" | grep -vxF -f "$logs/$t.before" || true)
  status=$(cat "$logs/$t.status" 2>/dev/null || echo 1)
  note=none
  if [ -n "$new" ] || [ "$status" != 0 ]; then
    failed=1
    note="status $status; $(echo $new)"
    grep -E '^\*\*\* fuzz check|^==[0-9]+==ERROR|^SUMMARY|runtime error' "$log" | head -n 3 | sed 's/^/    /' >&2
  fi
  printf '%-16s %12s %8s %8s  %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$note"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz/run.sh: findings above (inputs in $build/findings/, logs in $logs/)" >&2
  exit 1
fi

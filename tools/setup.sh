#!/bin/sh
# Installs the Debian packages the build and the tests need, when missing.
# Usage: tools/setup.sh [extra packages...]
# g++ brings the runtimes of its sanitizers (address, leak, undefined,
# thread) through its libgcc-N-dev; clang's fuzzer runtime is libclang-rt.
set -e
need=""
for pkg in cmake g++ make libgtest-dev pkg-config zlib1g-dev clang clang-format libclang-rt-14-dev \
    python3-dev python3-numpy python3-scipy pybind11-dev python3-pytest \
    python3-sklearn python3-pip python3-setuptools python3-dask python3-distributed "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need="$need $pkg"
done
[ -z "$need" ] && exit 0
echo "installing:$need"
if [ "$(id -u)" -ne 0 ]; then
  echo "tools/setup.sh: missing packages:$need (run as root or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq $need

#!/bin/sh
# Trains on the bundled example set and shows the model it writes.
set -e
bin=${1:-build/bin}
here=$(dirname "$0")
out=${TMPDIR:-/tmp}/tallow_demo.$$
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
echo "\$ tallow_fit examples/train.dat rule.mod 10"
"$bin/tallow_fit" "$here/train.dat" "$out/rule.mod" 10
echo
echo "rule.mod:"
cat "$out/rule.mod"

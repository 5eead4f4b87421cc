#!/bin/sh
# Trains on the bundled example set, shows the model it writes and applies
# it to the same set. The model stays in the demo directory (default: demo/
# beside the programs' directory, build/demo/ for `make demo`).
#
# usage: examples/demo.sh [BIN_DIR [DEMO_DIR]]
set -e
bin=${1:-build/bin}
here=$(dirname "$0")
out=${2:-$(dirname "$bin")/demo}
mkdir -p "$out"
echo "\$ tallow_fit $here/train.dat $out/rule.mod 10"
"$bin/tallow_fit" "$here/train.dat" "$out/rule.mod" 10
echo
echo "$out/rule.mod:"
cat "$out/rule.mod"
echo
echo "\$ tallow_apply $here/train.dat $out/rule.mod"
"$bin/tallow_apply" "$here/train.dat" "$out/rule.mod"
echo
echo "The model is in $out/rule.mod."

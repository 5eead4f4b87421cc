#!/bin/sh
# Formats the C and C++ sources with .clang-format (make format), or, with
# --check, fails naming every file that the formatter would change.
# Usage: tools/format.sh [--check] [source root]
set -e
check=0
if [ "$1" = "--check" ]; then check=1; shift; fi
root=${1:-$(dirname "$0")/..}
cd "$root"
format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null 2>&1; then
  echo "tools/format.sh: $format not found (tools/setup.sh installs it)" >&2
  exit 1
fi
# The sources: what git tracks, or every source file where this is no checkout.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files '*.c' '*.cc' '*.h' '*.hpp')
else
  files=$(find . -path ./build\* -prune -o \( -name '*.c' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print)
fi
files=$(printf '%s\n' $files | grep -v -e '^\./\?fuzz/corpus/' -e '^\./\?tests/fixtures/' || true)
if [ "$check" -eq 1 ]; then
  bad=""
  for f in $files; do
    "$format" --dry-run -Werror "$f" >/dev/null 2>&1 || bad="$bad $f"
  done
  if [ -n "$bad" ]; then
    echo "not formatted (make format):$bad" >&2
    exit 1
  fi
  echo "format: $(printf '%s\n' $files | wc -l) files follow .clang-format"
else
  "$format" -i $files
fi

#!/bin/sh
# Installs the build into a temporary prefix and builds a C consumer, a C++
# consumer of the C interface and a C++ consumer of tallow.hpp against it
# twice: through find_package(tallow) and through pkg-config. Each consumer
# must compile, link and run.
# Usage: run_install_test.sh BUILD_DIR CMAKE CC CXX SANITIZE(ON|OFF)
set -eu
build=$1
cmake=$2
cc=$3
cxx=$4
sanitize=$5
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/tallow_install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() {
  echo "install test: $*" >&2
  exit 1
}

# A sanitized library only links into sanitized programs.
flags=""
if [ "$sanitize" = ON ]; then
  flags="-fsanitize=address,undefined"
fi

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  fail "cmake --install failed"
}

for f in bin/tallow_fit bin/tallow_convert bin/tallow_apply include/tallow/fileio.h \
    include/tallow/records.h include/tallow/tallow.hpp; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
ls "$prefix"/lib*/libtallow.a >/dev/null 2>&1 || fail "missing libtallow.a"
headers=$(ls "$prefix/include/tallow" | tr '\n' ' ')
[ "$headers" = "byte_reader.hpp error.hpp fileio.h fileio_messages.hpp format.hpp interrupt.hpp options.hpp records.h tallow.hpp " ] ||
  fail "include/tallow holds: $headers"
# Each header compiles on its own, as the first include of a file.
for h in $headers; do
  case $h in
    *.h) compiler=$cc lang=c std=c11 ;;
    *) compiler=$cxx lang=c++ std=c++20 ;;
  esac
  echo "#include \"$h\"" | "$compiler" -x "$lang" -std="$std" -fsyntax-only -Wall -Werror \
      -I"$prefix/include/tallow" - || fail "$h does not compile on its own"
done
"$prefix/bin/tallow_convert" --help >/dev/null || fail "installed tallow_convert does not run"
"$prefix/bin/tallow_apply" --help >/dev/null || fail "installed tallow_apply does not run"

# find_package: the C consumer in a project that enables C only, so nothing
# but the package can bring in the C++ runtime.
mkdir -p "$work/c" "$work/cxx" "$work/api" "$work/run"
cp "$here/consumer.c" "$work/c/"
cat >"$work/c/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.20)
project(tallow_c_consumer LANGUAGES C)
find_package(tallow 1.0 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE tallow::tallow)
END
cp "$here/consumer.cc" "$work/cxx/"
cat >"$work/cxx/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.20)
project(tallow_cxx_consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)
find_package(tallow 1.0 REQUIRED)
add_executable(consumer consumer.cc)
target_link_libraries(consumer PRIVATE tallow::tallow)
END
cp "$here/consumer_api.cc" "$work/api/"
cat >"$work/api/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.20)
project(tallow_api_consumer LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(tallow 1.0 REQUIRED)
add_executable(consumer consumer_api.cc)
target_link_libraries(consumer PRIVATE tallow::tallow)
END

for lang in c cxx api; do
  "$cmake" -S "$work/$lang" -B "$work/$lang/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/$lang.log" 2>&1 &&
    "$cmake" --build "$work/$lang/build" >>"$work/$lang.log" 2>&1 || {
      cat "$work/$lang.log" >&2
      fail "find_package consumer ($lang) did not build"
    }
  "$work/$lang/build/consumer" "$work/run" || fail "find_package consumer ($lang) failed"
done

# pkg-config
command -v pkg-config >/dev/null || fail "pkg-config is not installed (Debian package pkg-config)"
export PKG_CONFIG_PATH="$(dirname "$(ls "$prefix"/lib*/pkgconfig/tallow.pc)")"
cflags=$(pkg-config --cflags tallow) || fail "pkg-config does not know tallow"
libs=$(pkg-config --libs tallow)
# shellcheck disable=SC2086
"$cc" $flags $cflags "$here/consumer.c" -o "$work/pc_c" $libs || fail "pkg-config C consumer did not build"
# shellcheck disable=SC2086
"$cxx" $flags -std=c++17 $cflags "$here/consumer.cc" -o "$work/pc_cxx" $libs ||
  fail "pkg-config C++ consumer did not build"
# shellcheck disable=SC2086
"$cxx" $flags -std=c++20 $cflags "$here/consumer_api.cc" -o "$work/pc_api" $libs ||
  fail "pkg-config C++ API consumer did not build"
"$work/pc_c" "$work/run" || fail "pkg-config C consumer failed"
"$work/pc_api" "$work/run" || fail "pkg-config C++ API consumer failed"
"$work/pc_cxx" "$work/run" || fail "pkg-config C++ consumer failed"
echo "install test passed"

#!/usr/bin/env bash
# Installs a built libravo into the staging prefix BUILD_DIR/stage (the
# stripped library with its debug information beside it, the header, the
# pkg-config file) and compiles examples/ravo_node.c against it the
# way a host application would: the C compiler with the flags that
# `pkg-config --cflags --libs libravo` gives. Leaves BUILD_DIR/stage/bin/ravo_node.
# Usage: examples/stage.sh BUILD_DIR   (CC and CFLAGS are honoured)
set -euo pipefail
build=$(cd "$1" && pwd)
examples=$(cd "$(dirname "$0")" && pwd)
stage=$build/stage
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" --strip >/dev/null
pc=$(find "$stage" -name libravo.pc -print -quit)
[ -n "$pc" ] || { echo "no libravo.pc under $stage" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
mkdir -p "$stage/bin"
# shellcheck disable=SC2046,SC2086 # the flags are words
${CC:-cc} -std=c11 -Wall -Wextra -Wpedantic -Werror ${CFLAGS:-} -o "$stage/bin/ravo_node" \
  "$examples/ravo_node.c" $(pkg-config --cflags --libs libravo) -pthread \
  -Wl,-rpath,"$(pkg-config --variable=libdir libravo)"

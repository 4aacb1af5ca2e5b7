#!/usr/bin/env bash
# Installs a built libravo into the staging prefix BUILD_DIR/stage (the
# stripped library with its debug information beside it, the header, the
# pkg-config file) and compiles examples/ravo_node.c against it the
# way a host application would: the C compiler with the flags that
# `pkg-config --cflags --libs libravo` gives. Leaves BUILD_DIR/stage/bin/ravo_node.
#
# A node may run from the stage while another run stages: runs take turns (a
# lock in BUILD_DIR, which scripts/run-node holds over its build as well), and
# a staged file is replaced only when its content changed, by a rename, so that
# a running node keeps the files it started with. When nothing the stage is
# made from has changed since the last run (the built files, the example, the
# compiler and its flags, the staged files themselves), nothing is written.
# Usage: examples/stage.sh BUILD_DIR   (CC and CFLAGS are honoured)
set -euo pipefail
build=$(cd "$1" && pwd)
examples=$(cd "$(dirname "$0")" && pwd)
stage=$build/stage
stamp=$stage/.staged-from
cc=${CC:-cc}
if [ "${RAVO_STAGE_LOCK_HELD:-}" != "$build" ]; then
  exec 9>>"$build/stage.lock"
  flock 9
fi

source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
# What the stage is made from, and what it holds.
made_from() {
  stat -L -c '%n %s %.9Y' "$build/lib/libravo.so" "$build/libravo.pc" \
    "$build/cmake_install.cmake" "$source_dir/library/libravo.h" "$examples/ravo_node.c" \
    "${BASH_SOURCE[0]}"
  echo "$(command -v "$cc") ${CFLAGS:-}"
  [ ! -d "$stage" ] || (cd "$stage" && find . -type f ! -path './.staged-from*' -printf '%P %s %T@\n' | sort)
}
[ -f "$stamp" ] && [ "$(made_from)" = "$(cat "$stamp")" ] && exit 0

new=$build/stage.new
rm -rf "$new"
cmake --install "$build" --prefix "$new" --strip >/dev/null
# Each file that differs from the staged one replaces it; what the install no
# longer holds goes (but the program, which is compiled below).
mapfile -d '' installed < <(cd "$new" && find . -type f -printf '%P\0')
declare -A kept=([bin/ravo_node]=1)
for f in "${installed[@]}"; do
  kept[$f]=1
  cmp -s "$new/$f" "$stage/$f" && continue
  mkdir -p "$(dirname "$stage/$f")"
  mv -f "$new/$f" "$stage/$f"
done
while IFS= read -r -d '' f; do
  [ -n "${kept[$f]:-}" ] || rm -f "$stage/$f"
done < <(cd "$stage" && find . -type f ! -path './.staged-from*' -printf '%P\0')
rm -rf "$new"

pc=$(find "$stage" -name libravo.pc -print -quit)
[ -n "$pc" ] || { echo "no libravo.pc under $stage" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
mkdir -p "$stage/bin"
program=$stage/bin/ravo_node
# shellcheck disable=SC2046,SC2086 # the flags are words
${cc} -std=c11 -Wall -Wextra -Wpedantic -Werror ${CFLAGS:-} -o "$program.new" \
  "$examples/ravo_node.c" $(pkg-config --cflags --libs libravo) -pthread \
  -Wl,-rpath,"$(pkg-config --variable=libdir libravo)"
if cmp -s "$program.new" "$program"; then rm -f "$program.new"; else mv -f "$program.new" "$program"; fi
made_from >"$stamp.new"
mv -f "$stamp.new" "$stamp"

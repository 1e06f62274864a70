#!/usr/bin/env bash
# Rewrites the unity files of a configured build folder to include their
# sources relative to the repository root (on every target's include path)
# instead of by absolute path, so ccache, given CCACHE_BASEDIR, finds the
# compilations of one checkout again in another (a fresh clone, the CI).
# CMake writes the absolute form at each configure; a file whose relative
# form is unchanged gets back its earlier copy and time stamp, so nothing is
# rebuilt for it.
set -euo pipefail
build="$1"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
find "$build" -path '*/Unity/unity_*_cxx.cxx' -print0 | while IFS= read -r -d '' file; do
  grep -q "#include \"$root/" "$file" || continue
  kept="$file.relative"
  sed "s|#include \"$root/|#include \"|" "$file" >"$file.new"
  if [ -f "$kept" ] && cmp -s "$file.new" "$kept"; then
    rm -f "$file.new"
    cp -p "$kept" "$file"
  else
    mv "$file.new" "$file"
    cp -p "$file" "$kept"
  fi
done

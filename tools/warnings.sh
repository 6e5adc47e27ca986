#!/usr/bin/env bash
# Compiles the package's sources with g++ and with clang++ at -Wall -pedantic
# and fails on any warning.  The builds go to a scratch library; the normal
# installation is not touched.
#   tools/warnings.sh             both compilers
#   CXX_LIST="g++" tools/warnings.sh
set -euo pipefail
cd "$(dirname "$0")/.."
R=${R:-R}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kinlik-warnings.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
clang=$(command -v clang++ || command -v clang++-19 || command -v clang++-18 || command -v clang++-17 ||
        command -v clang++-16 || command -v clang++-15 || command -v clang++-14 || true)
compilers=${CXX_LIST:-"g++ ${clang:-clang++}"}
status=0
for cxx in $compilers; do
  if ! command -v "$cxx" >/dev/null; then echo "warnings: $cxx not found"; status=1; continue; fi
  printf 'CXX = %s -std=gnu++14\nCXXFLAGS = -O2 -Wall -pedantic\nCXX14FLAGS = $(CXXFLAGS)\nCXX17FLAGS = $(CXXFLAGS)\n' \
    "$cxx" > "$scratch/Makevars"
  mkdir -p "$scratch/lib"
  log="$scratch/$(basename "$cxx").log"
  if ! R_MAKEVARS_USER="$scratch/Makevars" "$R" CMD INSTALL --preclean --clean --no-test-load \
      --no-multiarch -l "$scratch/lib" . >"$log" 2>&1; then
    cat "$log"; echo "warnings: $cxx: build failed"; status=1; continue
  fi
  n=$(grep -c "warning:" "$log" || true)
  if [ "$n" -gt 0 ]; then
    grep -B2 -A3 "warning:" "$log"; echo "warnings: $cxx: $n warnings"; status=1
  else
    echo "warnings: $cxx -Wall -pedantic: none"
  fi
done
exit $status

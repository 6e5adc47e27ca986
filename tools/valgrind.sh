#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck, against kinlik built with
# debugging information (-g -O1) in a private library; the normal
# installation is not touched.  Any memcheck error, and any definite leak,
# makes valgrind exit with status 1.  Set KINLIK_SLOW_TESTS=true to include
# the slow checks as well (much slower under valgrind).
#
#   tools/valgrind.sh
#   KINLIK_VALGRIND_DIR=dir tools/valgrind.sh     keep the library and log in dir
set -uo pipefail
cd "$(dirname "$0")/.."
R=${R:-R}
dir=${KINLIK_VALGRIND_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kinlik-valgrind.XXXXXX")}
mkdir -p "$dir/lib"
log="$dir/tests.log"
printf 'CXXFLAGS = -g -O1 -fno-omit-frame-pointer\n' > "$dir/Makevars"
echo "valgrind: building kinlik with -g -O1 into $dir/lib"
if ! R_MAKEVARS_USER="$dir/Makevars" "$R" CMD INSTALL --preclean --clean --no-multiarch \
    -l "$dir/lib" . >"$dir/install.log" 2>&1; then
  cat "$dir/install.log"; echo "valgrind: build failed"; exit 1
fi
export R_LIBS="$dir/lib${R_LIBS:+:$R_LIBS}"
vg="valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite"
vg="$vg --track-origins=yes --suppressions=$PWD/tools/valgrind.supp"
echo "valgrind: $vg"
"$R" -d "$vg" --vanilla --quiet -f tools/run-tests.R 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
grep -E "ERROR SUMMARY|definitely lost" "$log" | tail -2
if [ "$status" -ne 0 ]; then echo "valgrind: FAILED with status $status (log: $log)"; exit 1; fi
echo "valgrind: passed"
[ -n "${KINLIK_VALGRIND_DIR:-}" ] || rm -rf "$dir"

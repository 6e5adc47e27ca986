#!/usr/bin/env bash
# Runs the whole test suite, with the slow checks (KINLIK_SLOW_TESTS=true:
# gctorture, leak loops, interrupts, and the seeded run of random arguments -
# several thousand calls per entry point, corrupt "dim" attributes and wrong
# argument counts among them), against a build of kinlik instrumented with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
# The instrumented package is installed into a private library (the normal
# installation is not touched) with the compiler flags of
# tools/sanitize/Makevars.asan, passed through R_MAKEVARS_USER.  R itself is
# not instrumented, so the sanitizer runtime is preloaded into it.
#
# Any AddressSanitizer or UndefinedBehaviorSanitizer report stops the run and
# fails it; so does a LeakSanitizer report with a frame in kinlik's own code,
# and any failing test.  Leak reports without a kinlik frame (R's own
# allocations) are shown but do not fail the run.  A failed allocation, and
# any single allocation above 4 GiB, aborts (allocator_may_return_null=0,
# max_allocation_size_mb): every size that could ask for more memory than
# exists must be refused before it is allocated.
#
#   tools/sanitize.sh                 build, then test
#   KINLIK_SANITIZE_DIR=dir tools/sanitize.sh   keep the library and log in dir
set -uo pipefail
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
dir=${KINLIK_SANITIZE_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kinlik-sanitize.XXXXXX")}
mkdir -p "$dir/lib"
log="$dir/tests.log"

echo "sanitize: building kinlik with -fsanitize=address,undefined into $dir/lib"
if ! R_MAKEVARS_USER="$PWD/tools/sanitize/Makevars.asan" "$R" CMD INSTALL --preclean --clean \
    --no-test-load --no-multiarch -l "$dir/lib" . >"$dir/install.log" 2>&1; then
  cat "$dir/install.log"; echo "sanitize: build failed"; exit 1
fi

preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
export R_LIBS="$dir/lib${R_LIBS:+:$R_LIBS}"
# Any single allocation above 4 GiB aborts with its stack rather than
# exhausting the machine: no test needs one, and a size that only
# dimensions imply must have been refused before it.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:exitcode=86:allocator_may_return_null=0:max_allocation_size_mb=4096:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$PWD/tools/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=87"
export KINLIK_SLOW_TESTS=true
# LeakSanitizer sees unreachable memory whatever the count, and the count of
# R objects in use is exact, so fewer rounds of the leak loop suffice here.
export KINLIK_LEAK_ROUNDS=${KINLIK_LEAK_ROUNDS:-200}

echo "sanitize: running the tests with $preload preloaded"
LD_PRELOAD="$preload" "$RSCRIPT" tools/run-tests.R 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

fail=0
if grep -qE "ERROR: AddressSanitizer|runtime error:" "$log"; then
  echo "sanitize: AddressSanitizer or UndefinedBehaviorSanitizer report above"; fail=1
fi
# Leak reports, one block per "Direct/Indirect leak" paragraph: those with a
# frame in the package's code fail the run.
# A frame is the package's when it names kinlik.so or a source file of src/.
if awk -v src="$PWD/src/" \
     'function ours(b) { return index(b, "kinlik") > 0 || index(b, src) > 0 }
      /^(Direct|Indirect) leak/ { blk = $0; inblk = 1; next }
      inblk && NF == 0 { if (ours(blk)) bad = 1; inblk = 0; next }
      inblk { blk = blk "\n" $0 }
      END { if (inblk && ours(blk)) bad = 1; exit !bad }' "$log"; then
  echo "sanitize: LeakSanitizer reports a leak from kinlik's code"; fail=1
fi
if ! grep -q "^tests: [0-9]* passed, 0 failed" "$log"; then
  echo "sanitize: the test run did not finish with every test passing"; fail=1
fi
if [ "$status" -ne 0 ] && [ "$fail" -eq 0 ]; then
  if [ "$status" -eq 86 ] && grep -q "ERROR: LeakSanitizer" "$log"; then
    echo "sanitize: leak reports outside kinlik's code only (R's own allocations); not counted"
  else
    echo "sanitize: the test run ended with status $status"; fail=1
  fi
fi
if [ "$fail" -ne 0 ]; then echo "sanitize: FAILED (log: $log)"; exit 1; fi
echo "sanitize: passed, no sanitizer report from kinlik"
[ -n "${KINLIK_SANITIZE_DIR:-}" ] || rm -rf "$dir"

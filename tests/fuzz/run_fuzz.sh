#!/usr/bin/env bash
# Builds the render_markup fuzz target with clang's libFuzzer (the main build
# is g++, which has no libFuzzer) and runs it for a bounded time.
#   run_fuzz.sh SOURCE_DIR WORK_DIR SECONDS [CLANGXX]
# New inputs accumulate in WORK_DIR/corpus, so later runs start further on;
# the seeds in tests/fuzz/corpus are only read. A crash or a broken property
# fails the run and leaves the input as WORK_DIR/crash-*.
set -euo pipefail
# a step that dies says why (steps.sh's ERR trap)
source "$(dirname "$0")/../harness/steps.sh"
src=$1 work=$2 seconds=$3 cxx=${4:-clang++}
mkdir -p "$work/corpus"
"$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$src/logging/markup.cpp" "$src/logging/utf8.cpp" "$src/tests/fuzz/markup_fuzz.cpp" -o "$work/markup_fuzz"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec "$work/markup_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -dict="$src/tests/fuzz/markup.dict" -artifact_prefix="$work/" \
  "$work/corpus" "$src/tests/fuzz/corpus"

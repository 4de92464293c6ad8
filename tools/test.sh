#!/usr/bin/env bash
# Installs, builds and runs every test: the whole tree under AddressSanitizer and
# UndefinedBehaviorSanitizer, built with Clang, whose thread-safety analysis checks the annotated
# locks of the whole tree as it compiles (a finding fails the build); then the threaded tests again
# under ThreadSanitizer. Each phase prints its time. ccache is used when installed.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
phase_start=$SECONDS
phase_done() {
  echo "== $1: $((SECONDS - phase_start)) s (on $jobs cores)"
  phase_start=$SECONDS
}

cmake --preset asan "${launcher[@]}" >/dev/null
cmake --build --preset asan -j "$jobs"
phase_done "ASan/UBSan build"
ctest --preset asan -j "$jobs" --timeout 600
phase_done "ASan/UBSan tests"

# The TSan build makes only what the TSan-labelled tests need (the preset's target tsan_tests).
cmake --preset tsan "${launcher[@]}" >/dev/null
cmake --build --preset tsan -j "$jobs"
phase_done "TSan build"
ctest --preset tsan -j "$jobs" --timeout 600 --no-tests=ignore
phase_done "TSan tests"

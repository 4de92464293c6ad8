#!/usr/bin/env bash
# Installs, builds and runs every test: the whole tree under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded tests again under ThreadSanitizer. Between the two,
# Clang's thread-safety analysis checks the annotated locks of the tree (syntax only). Each phase
# prints its time. ccache is used when installed.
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

# Clang -Wthread-safety over the tree, from the asan build's compile commands, one file per core.
# A finding fails the run. A new top-level folder joins the list once it is clean.
thread_safety_folders=(platform broker common driver suite transfer alertbridge cert agentui auth tests)
python3 - build/asan/compile_commands.json "$jobs" "${thread_safety_folders[@]}" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

database, workers, folders = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
root = os.getcwd()
jobs = []
for entry in json.load(open(database)):
    path = os.path.relpath(entry["file"], root)
    if not any(path.startswith(folder + "/") for folder in folders):
        continue
    flags = [a for a in shlex.split(entry["command"]) if a.startswith(("-I", "-D", "-std=", "-isystem"))]
    jobs.append((path, ["clang++", "-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
                 + flags + [entry["file"]]))

def check(job):
    done = subprocess.run(job[1], capture_output=True, text=True)
    return job[0], done.returncode, done.stderr

failed = 0
with ThreadPoolExecutor(workers) as pool:
    for path, code, errors in pool.map(check, jobs):
        if code != 0:
            failed += 1
            sys.stderr.write(errors)
print(f"thread-safety analysis: {len(jobs)} files, {failed} with findings")
sys.exit(1 if failed else 0)
PY
phase_done "thread-safety analysis"

# The TSan build makes only what the TSan-labelled tests need (the preset's target tsan_tests).
cmake --preset tsan "${launcher[@]}" >/dev/null
cmake --build --preset tsan -j "$jobs"
phase_done "TSan build"
ctest --preset tsan -j "$jobs" --timeout 600 --no-tests=ignore
phase_done "TSan tests"

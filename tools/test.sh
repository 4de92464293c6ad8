#!/usr/bin/env bash
# Installs, builds and runs every test: the whole tree under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the threaded tests again under ThreadSanitizer. Between the two,
# Clang's thread-safety analysis checks the annotated locks of the tree (syntax only).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

jobs=$(nproc)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" --timeout 600

# Clang -Wthread-safety over the tree, from the asan build's compile commands (about three minutes
# on two cores). A finding fails the run. A new top-level folder joins the list once it is clean.
thread_safety_folders=(platform broker common driver suite transfer alertbridge cert tests)
python3 - build/asan/compile_commands.json "${thread_safety_folders[@]}" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

database, folders = sys.argv[1], sys.argv[2:]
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
with ThreadPoolExecutor(2) as pool:
    for path, code, errors in pool.map(check, jobs):
        if code != 0:
            failed += 1
            sys.stderr.write(errors)
print(f"thread-safety analysis: {len(jobs)} files, {failed} with findings")
sys.exit(1 if failed else 0)
PY

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" --timeout 600 --no-tests=ignore

#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh" --tests
"$root/scripts/build.sh"
# Each test sets up its own headless environment and CUPS server (tests/CMakeLists.txt).
ctest --test-dir "$build" --output-on-failure --parallel 4 --timeout 600

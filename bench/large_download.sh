#!/bin/sh
# Time from a "printPdf" request to its reply, and the service's peak memory, for one large
# document downloaded over loopback (default 100 MiB, 3 rounds). Needs root (private cupsd).
# Usage: bench/large_download.sh [build-dir] [MiB] [rounds]   (default: build-bench in the tree)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAPLUME_BENCH=ON >/dev/null
cmake --build "$build" --target large_download_bench Tessaplume >/dev/null

export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 LANGUAGE=en_US
"$build/bench/large_download_bench" "${2:-100}" "${3:-3}"

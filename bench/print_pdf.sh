#!/bin/sh
# Time and peak memory of one 10-page A4 print job through the service (request to the queue's
# output file), next to mutool drawing the same file at 720 dpi. Needs root (private cupsd).
# Usage: bench/print_pdf.sh [build-dir]   (default: build-bench inside the source tree)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAPLUME_BENCH=ON >/dev/null
cmake --build "$build" --target print_pdf_bench Tessaplume >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 LANGUAGE=en_US

"$build/bench/print_pdf_bench" "$work/bench.pdf" 2>"$work/bench.log" || {
    cat "$work/bench.log" >&2
    exit 1
}

python3 - "$work/bench.pdf" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
subprocess.run(["mutool", "draw", "-q", "-r", "720", "-F", "ppm", "-o", "/dev/null", sys.argv[1]],
               check=True, stderr=subprocess.DEVNULL)
seconds = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
print(f"mutool draw -r 720, same file: {seconds:.2f} s, peak RSS {peak:.0f} MiB")
PY

#!/bin/sh
# Every benchmark in one run, summed up in one table: a PDF print job against mutool, "html2Pdf"
# against headless Chromium, and round trips of "ping" and "getPrinters" with 50 clients.
# Needs root (private cupsd) and chromium, mutool, python3-websockets. Not part of CI.
# Usage: bench/run.sh [build-dir]   (default: build-bench inside the source tree)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSAPLUME_BENCH=ON >/dev/null
cmake --build "$build" --target roundtrip_bench Tessaplume >/dev/null

# Debian's websockets module lives with the system interpreter.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT INT TERM

echo "== PDF print job" >&2
sh "$src/bench/print_pdf.sh" "$build" | tee "$out/print.txt" >&2
echo "== html2Pdf" >&2
sh "$src/bench/html2pdf.sh" "$build" | tee "$out/html.txt" >&2
echo "== round trips" >&2
"$build/bench/roundtrip_bench" "$python" "$src/bench/roundtrip.py" 50 5 | tee "$out/roundtrip.txt" >&2

"$python" - "$out" <<'PY'
import json, os, re, sys

out = sys.argv[1]
read = lambda name: open(os.path.join(out, name)).read()
rows = []

printing = read("print.txt")
pages = int(re.search(r"document: (\d+) A4 pages", printing).group(1))
m = re.search(r"mutool draw -r 720, same file: ([\d.]+) s, peak RSS (\d+) MiB", printing)
mutool = f"mutool draw -r 720: {float(m.group(1)) / pages:.2f} s/page, peak {m.group(2)} MiB"
for label in ("portrait", "landscape"):
    m = re.search(rf"service, {label}[^:]*: ([\d.]+) s .*?peak RSS (\d+) MiB", printing)
    rows.append((f"PDF print job, {pages} A4 pages, {label}: time per page, peak RSS",
                 f"{float(m.group(1)) / pages:.2f} s/page, peak {m.group(2)} MiB", mutool))

html = read("html.txt")
for name in ("small", "medium"):
    service = re.search(rf"service\s+{name}\b.*?([\d.]+) conversions/s", html)
    chromium = re.search(rf"chromium\s+{name}\b.*?([\d.]+) conversions/s", html)
    rows.append((f"html2Pdf, {name} A4 page: conversions per second",
                 f"{service.group(1)}/s",
                 f"chromium --print-to-pdf: {chromium.group(1)}/s"))

for line in read("roundtrip.txt").splitlines():
    r = json.loads(line)
    rows.append((f'"{r["command"]}" round trips, {r["clients"]} clients',
                 f'{r["per_second"]:.0f}/s', ""))

print("| measure | Tessaplume | reference |")
print("|---|---|---|")
for row in rows:
    print("| " + " | ".join(row) + " |")
PY

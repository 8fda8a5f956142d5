#!/bin/sh
# Latency and conversions per second of "html2Pdf" on a running service, for a small and a
# medium page, next to headless Chromium printing the same page to PDF in the same run.
# Usage: bench/html2pdf.sh [build-dir] [requests]   (defaults: build-bench, 40)
set -eu
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build-bench}
requests=${2:-40}

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target Tessaplume >/dev/null

work=$(mktemp -d)
service=
cleanup() {
    if [ -n "$service" ]; then
        kill "$service" 2>/dev/null || true
        wait "$service" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The service reads its settings next to its binary: give it a folder of its own.
mkdir -p "$work/bin" "$work/tmp" "$work/home"
cp "$build/app/Tessaplume" "$work/bin/"
# A free port, never the default one (54322), which tests on this machine may be using.
free_port() {
    python3 -c 'import socket
probe, other = socket.socket(), socket.socket()
probe.bind(("", 0))
other.bind(("", 0))
print(probe.getsockname()[1] if probe.getsockname()[1] != 54322 else other.getsockname()[1])'
}

# Starts the service and waits for its listen line; fails when it quits first or takes too long.
start_service() {
    port=$(free_port)
    printf '[General]\nport=%s\n' "$port" >"$work/bin/PrinterSettings.ini"
    (cd "$work/bin" && TMPDIR="$work/tmp" QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 \
        LANGUAGE=en_US exec ./Tessaplume >"$work/service.log" 2>&1) &
    service=$!
    for _ in $(seq 300); do
        grep -q "Echo Server listening on port $port" "$work/service.log" && return 0
        kill -0 "$service" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# Another program can take the port before the service listens on it: the service says so and
# quits, and starts again on another port.
attempt=1
until start_service; do
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
    service=
    if [ "$attempt" -ge 5 ] || ! grep -q "listen port:" "$work/service.log"; then
        cat "$work/service.log" >&2
        echo "service did not start" >&2
        exit 1
    fi
    attempt=$((attempt + 1))
done

# Debian's websockets module lives with the system interpreter.
python=python3
[ -x /usr/bin/python3 ] && python=/usr/bin/python3
"$python" - "$port" "$requests" "$work" <<'PY'
import asyncio, base64, json, os, statistics, subprocess, sys, time
import websockets

port, requests, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
url = f"ws://127.0.0.1:{port}"
options = {"printLayout": 0, "pageSize": {"width": 210000, "height": 297000}}

small = "<html><body><h1>Receipt</h1><p>Order 1234, two items, paid.</p></body></html>"
rows = "".join(f"<tr><td>{i}</td><td>Item {i}</td><td>{i * 3.25:.2f}</td><td>{'lorem ipsum ' * 4}</td></tr>"
               for i in range(400))
medium = ("<html><head><style>table { border-collapse: collapse; width: 100% } "
          "td { border: 1px solid #888; padding: 2px }</style></head><body><h1>Report</h1>"
          f"<table>{rows}</table></body></html>")
pages = {"small": small, "medium": medium}


async def wait_for_service():
    for _ in range(300):
        try:
            async with websockets.connect(url):
                return
        except OSError:
            await asyncio.sleep(0.1)
    sys.exit("service did not start")


async def one(ws, html):
    start = time.monotonic()
    await ws.send(json.dumps({"cmd": "html2Pdf", "html": html, "pageOptions": options}))
    reply = json.loads(await asyncio.wait_for(ws.recv(), 60))
    if reply.get("code") != 1000:
        sys.exit(f"conversion failed: {reply}")
    return time.monotonic() - start, len(base64.b64decode(reply["data"]))


async def latency(html):
    async with websockets.connect(url, max_size=None) as ws:
        await one(ws, html)  # warm-up
        return [await one(ws, html) for _ in range(requests)]


async def throughput(html, clients=4):
    # Several clients at once: the service converts one job at a time, so this shows the queue.
    async def client(count):
        async with websockets.connect(url, max_size=None) as ws:
            for _ in range(count):
                await one(ws, html)
    start = time.monotonic()
    await asyncio.gather(*(client(requests // clients) for _ in range(clients)))
    return (requests // clients * clients) / (time.monotonic() - start)


def chromium(name, html, runs=5):
    page = os.path.join(work, f"{name}.html")
    with open(page, "w") as f:
        f.write(html)
    times = []
    for i in range(runs):
        profile = os.path.join(work, f"chromium-{name}-{i}")
        os.mkdir(profile)
        out = os.path.join(work, f"{name}-{i}.pdf")
        start = time.monotonic()
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--no-first-run", f"--user-data-dir={profile}",
                        f"--print-to-pdf={out}", "file://" + page],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, HOME=os.path.join(work, "home")), timeout=120)
        times.append(time.monotonic() - start)
    return times, os.path.getsize(out)


def ms(seconds):
    return f"{seconds * 1000:7.1f} ms"


asyncio.run(wait_for_service())
print(f"{requests} requests per page, A4; latency is request to reply on one connection")
for name, html in pages.items():
    results = asyncio.run(latency(html))
    times = sorted(t for t, _ in results)
    rate = asyncio.run(throughput(html))
    print(f"service  {name:6}  median {ms(statistics.median(times))}  "
          f"p90 {ms(times[int(len(times) * 0.9) - 1])}  {rate:5.1f} conversions/s  "
          f"{results[-1][1]} bytes")
    ctimes, size = chromium(name, html)
    print(f"chromium {name:6}  median {ms(statistics.median(ctimes))}  "
          f"(new browser each run, {len(ctimes)} runs)  {1 / statistics.median(ctimes):5.1f} "
          f"conversions/s  {size} bytes")
PY

#!/usr/bin/env python3
"""Round trips per second of one command against a running service, with many clients at once.

Each client sends the request, waits for its reply, and sends the next one, for the given time.
The clients are spread over a few processes so that the client side is not what is measured.
"""

import argparse
import asyncio
import json
import multiprocessing
import sys
import time

import websockets


def request_and_check(command):
    if command == "ping":
        return "ping", lambda reply: reply == "pong"
    request = json.dumps({"cmd": command})
    return request, lambda reply: json.loads(reply).get("cmd") == command


async def client(uri, command, start_at, stop_at, timeout, counts):
    request, check = request_and_check(command)
    async with websockets.connect(uri, max_size=None, ping_interval=None) as ws:
        await asyncio.sleep(max(0.0, start_at - time.time()))
        while time.time() < stop_at:
            await ws.send(request)
            try:
                reply = await asyncio.wait_for(ws.recv(), timeout)
            except asyncio.TimeoutError:
                # A late reply would be taken for the next request's: this client stops.
                counts[1] += 1
                return
            if check(reply):
                counts[0] += 1
            else:
                counts[1] += 1


async def worker_main(uri, command, clients, start_at, stop_at, timeout):
    counts = [0, 0]
    await asyncio.gather(*(client(uri, command, start_at, stop_at, timeout, counts)
                           for _ in range(clients)))
    return counts


def worker(args):
    return asyncio.run(worker_main(*args))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--command", default="ping", help='"ping" or a JSON command name')
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds to wait for a reply before counting it as bad")
    args = parser.parse_args()

    uri = f"ws://127.0.0.1:{args.port}"
    processes = max(1, min(args.processes, args.clients))
    shares = [args.clients // processes + (i < args.clients % processes) for i in range(processes)]
    # Everybody connects first; the clock starts for all at once.
    start_at = time.time() + 2.0
    stop_at = start_at + args.seconds
    with multiprocessing.Pool(processes) as pool:
        results = pool.map(worker, [(uri, args.command, n, start_at, stop_at, args.timeout)
                                      for n in shares])
    good = sum(r[0] for r in results)
    bad = sum(r[1] for r in results)
    print(json.dumps({"command": args.command, "clients": args.clients,
                      "seconds": args.seconds, "round_trips": good, "bad_replies": bad,
                      "per_second": round(good / args.seconds, 1)}))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

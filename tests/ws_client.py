#!/usr/bin/env python3
"""Talks to a running Tessaplume service as a browser page would, with the websockets package.

Usage: ws_client.py PORT
Exits with 0 when every reply matches byte for byte, else prints what differed and exits with 1.
"""

import asyncio
import sys

import websockets


def fail_reply(message):
    return '{\n    "code": 2000,\n    "message": "' + message + '"\n}\n'


EXCHANGES = [
    ("ping", "pong"),
    ('{"cmd": "getprinters"}', fail_reply('fail: cmd invalid: {\\"cmd\\": \\"getprinters\\"}')),
    ("not json", fail_reply("fail: params invalid: not json")),
    (
        '{"cmd": "setPrinter", "printerName": "Python Printer"}',
        '{\n    "cmd": "setPrinter",\n    "code": 1000,\n'
        '    "message": "set printName: Python Printer"\n}\n',
    ),
]


async def admitted(port, errors):
    uri = "ws://127.0.0.1:%d" % port
    async with websockets.connect(uri, origin="http://localhost:8080", compression=None) as ws:
        for frame, expected in EXCHANGES:
            await ws.send(frame)
            reply = await asyncio.wait_for(ws.recv(), 10)
            if reply != expected:
                errors.append("%r: expected %r, got %r" % (frame, expected, reply))


async def refused(port, errors):
    uri = "ws://127.0.0.1:%d" % port
    async with websockets.connect(uri, origin="http://localhost.attacker.example",
                                  compression=None) as ws:
        frame = await asyncio.wait_for(ws.recv(), 10)
        if frame != "platform not support!":
            errors.append("refused origin: got %r" % frame)
        try:
            extra = await asyncio.wait_for(ws.recv(), 10)
            errors.append("refused origin: connection stayed open, got %r" % extra)
        except websockets.ConnectionClosed:
            pass
        except asyncio.TimeoutError:
            errors.append("refused origin: connection stayed open")


async def main():
    port = int(sys.argv[1])
    errors = []
    await admitted(port, errors)
    await refused(port, errors)
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))

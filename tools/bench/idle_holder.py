#!/usr/bin/env python3
"""Holds many idle connections open on the channel server, as a hostile
local program would: each sends half a request line and then nothing.
A connection the server closes is opened again after REOPEN_DELAY seconds,
so the server never runs out of such clients.

    idle_holder.py PORT [COUNT] [REOPEN_DELAY]     300 connections, 1.0 s

Prints "holding COUNT" once all are open. On SIGTERM it prints
"reopened N open M" (connections opened again after the server closed
them, and connections open at the end) and exits.
"""

import selectors
import signal
import socket
import sys
import time

HALF_REQUEST = b"GET /?chan"


def main() -> int:
    port = int(sys.argv[1])
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    delay = float(sys.argv[3]) if len(sys.argv) > 3 else 1.0

    selector = selectors.DefaultSelector()
    pending = []  # times at which one more connection is to be opened
    reopened = 0
    stop = False

    def on_term(_signum, _frame):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_term)

    def open_one() -> bool:
        try:
            conn = socket.create_connection(("127.0.0.1", port), timeout=1.0)
            conn.sendall(HALF_REQUEST)
            conn.setblocking(False)
        except OSError:
            return False
        selector.register(conn, selectors.EVENT_READ)
        return True

    for _ in range(count):
        if not open_one():
            pending.append(time.monotonic() + delay)
    print(f"holding {count}", flush=True)

    while not stop:
        now = time.monotonic()
        due = [t for t in pending if t <= now]
        pending = [t for t in pending if t > now]
        for _ in due:
            if open_one():
                reopened += 1
            else:
                pending.append(now + delay)
        timeout = max(0.0, min(pending) - time.monotonic()) if pending else 1.0
        for key, _ in selector.select(timeout=min(timeout, 1.0)):
            conn = key.fileobj
            try:
                data = conn.recv(4096)
            except OSError:
                data = b""
            if not data:  # closed (or reset) by the server
                selector.unregister(conn)
                conn.close()
                pending.append(time.monotonic() + delay)

    print(f"reopened {reopened} open {len(selector.get_map())}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

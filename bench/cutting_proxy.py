#!/usr/bin/env python3
"""A TCP pass-through for bench/file_transfer: listens on 127.0.0.1:LISTEN, passes connections
to 127.0.0.1:TARGET, and resets the first connection that has sent more than CUT bytes towards
the client (0: none), the way a dropped network cuts a download. Every byte it passed towards
clients is counted; the total is written to STATS whenever a connection ends.
usage: cutting_proxy.py LISTEN TARGET CUT STATS"""
import os
import selectors
import signal
import socket
import struct
import sys

listen_port, target_port, cut_after, stats = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
sel = selectors.DefaultSelector()
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", listen_port))
server.listen(16)
server.setblocking(False)
sel.register(server, selectors.EVENT_READ, None)
state = {"down": 0, "cut_done": cut_after == 0}
buf = bytearray(1 << 20)


def write_stats():
    # Whole or not at all: the bench reads it once this process has been stopped.
    with open(stats + ".new", "w") as f:
        f.write(f"{state['down']}\n")
    os.replace(stats + ".new", stats)


def stop(*_):
    write_stats()
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)


def close(link, hard):
    for s in (link["client"], link["server"]):
        try:
            sel.unregister(s)
        except (KeyError, ValueError):
            pass
        if hard:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    write_stats()


write_stats()
while True:
    for key, _ in sel.select():
        if key.data is None:
            c, _ = server.accept()
            t = socket.create_connection(("127.0.0.1", target_port))
            link = {"client": c, "server": t, "down": 0}
            sel.register(c, selectors.EVENT_READ, (link, "up"))
            sel.register(t, selectors.EVENT_READ, (link, "down"))
            continue
        link, direction = key.data
        src = link["client"] if direction == "up" else link["server"]
        dst = link["server"] if direction == "up" else link["client"]
        try:
            n = src.recv_into(buf)
        except OSError:
            close(link, True)
            continue
        if n == 0:
            close(link, False)
            continue
        data = memoryview(buf)[:n]
        hard = False
        if direction == "down":
            if not state["cut_done"] and link["down"] + n > cut_after:
                data = data[: max(0, cut_after - link["down"])]
                state["cut_done"] = True
                hard = True
            link["down"] += len(data)
            state["down"] += len(data)
        dst.setblocking(True)
        try:
            dst.sendall(data)
        except OSError:
            hard = True
        dst.setblocking(False)
        if hard:
            close(link, True)

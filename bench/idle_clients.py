#!/usr/bin/env python3
"""Idle keep-alive client for bench/idle.sh: opens N connections to a loopback HTTP server, sends
one complete request on each (GET /health, HTTP/1.1, keep-alive), reads the whole answer, then
holds every connection idle: it sends nothing more and watches for the server closing any.

Every phase has a deadline. Output, one line each on stdout:
  OPENED connected=C answered=A failed=F seconds=S   once the opening phase ends
  HELD open=O eof=E unexpected_bytes=B held_seconds=H expired=0|1
                                                    on SIGUSR1 (or when --hold runs out), then
                                                    every connection is closed (reset) and it
                                                    exits
  CLOSED                                            after closing them
"""

import argparse
import errno
import resource
import selectors
import signal
import socket
import struct
import sys
import time

CONNECTING, ANSWERING, IDLE = range(3)


class Conn:
    __slots__ = ("sock", "state", "data")

    def __init__(self, sock):
        self.sock = sock
        self.state = CONNECTING
        self.data = b""


def answer_complete(data):
    """True once `data` holds a whole 200 answer with a Content-Length body; None when it is
    complete but not a keep-alive 200; False while more bytes are needed."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return False
    head = data[:end].decode("latin-1").split("\r\n")
    parts = head[0].split(" ")
    if len(parts) < 2 or parts[1] != "200":
        return None
    length = 0
    for line in head[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value.strip())
        elif name == "connection" and value.strip().lower() == "close":
            return None
        elif name == "transfer-encoding":
            return None  # not expected from /health
    return len(data) >= end + 4 + length


def open_all(args, sel, request):
    """Opens args.n connections, at most args.inflight being set up at once. Returns the idle
    connections, the count of connects that succeeded and the count of connections that
    failed (refused, closed, a wrong answer, or not answered in time)."""
    deadline = time.monotonic() + args.open_timeout
    pending = args.n
    setting_up = 0
    idle = []
    failed = 0
    connected = 0

    def fail(conn):
        nonlocal failed, setting_up
        sel.unregister(conn.sock)
        conn.sock.close()
        failed += 1
        setting_up -= 1

    while (pending or setting_up) and time.monotonic() < deadline:
        while pending and setting_up < args.inflight:
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            except OSError as e:  # out of descriptors: stop opening
                print(f"socket: {e}", file=sys.stderr)
                failed += pending
                pending = 0
                break
            sock.setblocking(False)
            rc = sock.connect_ex(("127.0.0.1", args.port))
            pending -= 1
            if rc not in (0, errno.EINPROGRESS):
                sock.close()
                failed += 1
                continue
            sel.register(sock, selectors.EVENT_WRITE, Conn(sock))
            setting_up += 1
        for key, _ in sel.select(timeout=0.1):
            conn = key.data
            if conn.state == CONNECTING:
                if conn.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    fail(conn)
                    continue
                connected += 1
                try:
                    conn.sock.send(request)  # a few dozen bytes: one send takes them all
                except OSError:
                    fail(conn)
                    continue
                conn.state = ANSWERING
                sel.modify(conn.sock, selectors.EVENT_READ, conn)
            elif conn.state == ANSWERING:
                try:
                    chunk = conn.sock.recv(4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    fail(conn)
                    continue
                conn.data += chunk
                done = answer_complete(conn.data)
                if done is None:
                    fail(conn)
                elif done:
                    conn.state = IDLE
                    conn.data = b""
                    setting_up -= 1
                    idle.append(conn)
    # Whatever is still being set up at the deadline counts as failed.
    for key in list(sel.get_map().values()):
        if key.data.state != IDLE:
            fail(key.data)
    return idle, connected, failed


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("-n", type=int, default=10000, help="connections to open")
    p.add_argument("--inflight", type=int, default=200, help="connections set up at once")
    p.add_argument("--open-timeout", type=float, default=60, help="seconds for the opening phase")
    p.add_argument("--hold", type=float, default=100, help="longest hold, seconds")
    args = p.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.n + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.n + 1024), hard))

    stop = False

    def on_signal(signum, frame):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGUSR1, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    request = (f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
               "Connection: keep-alive\r\n\r\n").encode()
    sel = selectors.DefaultSelector()  # epoll on Linux: no descriptor limit of its own
    started = time.monotonic()
    idle, connected, failed = open_all(args, sel, request)
    print(f"OPENED connected={connected} answered={len(idle)} failed={failed} "
          f"seconds={time.monotonic() - started:.1f}", flush=True)

    # Hold: the server must send nothing and close nothing.
    held_since = time.monotonic()
    hold_deadline = held_since + args.hold
    eof = 0
    unexpected = 0
    while not stop and time.monotonic() < hold_deadline:
        try:
            events = sel.select(timeout=0.2)
        except InterruptedError:
            continue
        for key, _ in events:
            conn = key.data
            try:
                chunk = conn.sock.recv(4096)
            except OSError:
                chunk = b""
            if chunk:
                unexpected += len(chunk)
            else:
                eof += 1
                sel.unregister(conn.sock)
                conn.sock.close()
    print(f"HELD open={len(sel.get_map())} eof={eof} unexpected_bytes={unexpected} "
          f"held_seconds={time.monotonic() - held_since:.1f} expired={0 if stop else 1}",
          flush=True)
    # Closed with a reset rather than a FIN, so that no TIME_WAIT is left behind: rounds of N
    # connections each would otherwise run out of local ports.
    linger = struct.pack("ii", 1, 0)
    for key in list(sel.get_map().values()):
        sel.unregister(key.fileobj)
        key.fileobj.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        key.fileobj.close()
    print("CLOSED", flush=True)


if __name__ == "__main__":
    main()

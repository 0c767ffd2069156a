#!/usr/bin/python3
"""A stranger on the network trying to wear the phone camera gateway down.

stranger.py HOST PORT SOURCE HEADER_SOURCE CONNECTIONS HEADER_MB

At the same time:
- from SOURCE, opens CONNECTIONS TLS connections, each with half a request
  head sent and never finished, and holds them; then keeps opening more until
  it is killed;
- from HEADER_SOURCE, streams one request head of HEADER_MB megabytes.

Prints one JSON line per phase on standard output.
"""
import json
import resource
import socket
import ssl
import sys
import threading
import time

HALF_HEAD = b"GET /health HTTP/1.1\r\nHost: camera\r\nX-Waiting: "
lock = threading.Lock()


def say(**fields):
    with lock:
        print(json.dumps(fields), flush=True)


def main():
    host, port, source, header_source = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    count, header_mb = int(sys.argv[5]), int(sys.argv[6])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64 if hard == resource.RLIM_INFINITY else min(hard, count + 64)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE

    def half_sent(src):
        raw = socket.create_connection((host, port), timeout=3, source_address=(src, 0))
        try:
            conn = tls.wrap_socket(raw)
            conn.sendall(HALF_HEAD)
            return conn
        except OSError:
            raw.close()
            raise

    def stream_header():
        sent, outcome = 0, "complete"
        chunk = b"a" * 65536
        limit = header_mb * 1024 * 1024
        started = time.monotonic()
        try:
            conn = half_sent(header_source)
            conn.settimeout(10)
            while sent < limit:
                conn.sendall(chunk)
                sent += len(chunk)
        except socket.timeout:
            outcome = "stalled"
        except OSError:
            outcome = "cut_off"
        say(phase="header", sent=sent, outcome=outcome,
            seconds=round(time.monotonic() - started, 3))

    threading.Thread(target=stream_header, daemon=True).start()

    held, refused = [], 0
    started = time.monotonic()
    for _ in range(count):
        try:
            held.append(half_sent(source))
        except OSError:
            refused += 1
    say(phase="held", attempted=count, established=len(held), refused=refused,
        seconds=round(time.monotonic() - started, 3))

    rounds = 0
    while True:
        rounds += 1
        for _ in range(20):
            try:
                held.append(half_sent(source))
            except OSError:
                refused += 1
        if rounds % 10 == 0:
            say(phase="pressing", rounds=rounds, refused=refused)
        time.sleep(0.1)


if __name__ == "__main__":
    main()

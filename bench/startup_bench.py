#!/usr/bin/python3
"""Start-up time of the client: from process start to the sign-in page shown
(the log's "exam UI ready"), over N launches, beside a bare Qt Widgets program
with one window launched in the same run (A B A B ...). Prints the medians and
the ratio of the medians.

Usage: bench/startup_bench.py BUILD_DIR [RUNS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time


def time_to_ready(cmd, env, timeout=30.0):
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        for raw in p.stdout:
            if b"exam UI ready" in raw:
                return time.monotonic() - start
            if time.monotonic() - start > timeout:
                break
        raise RuntimeError("no ready line from %s" % cmd[0])
    finally:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    client = os.path.join(build, "src", "ovira")
    bare = os.path.join(build, "bench", "startup_bare_window")
    home = tempfile.mkdtemp(prefix="ovira-startup-")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", HOME=home,
               XDG_DATA_HOME=os.path.join(home, "share"),
               LOCAL_STORE_PATH=os.path.join(home, "local_state.db"),
               API_BASE_URL="http://127.0.0.1:9")
    # One warm-up of each (file cache, first data folder set-up).
    time_to_ready([client, "--offscreen"], env)
    time_to_ready([bare], env)
    a, b = [], []
    for _ in range(runs):
        a.append(time_to_ready([client, "--offscreen"], env))
        b.append(time_to_ready([bare], env))
    ma, mb = statistics.median(a), statistics.median(b)
    print("client  start to \"exam UI ready\": median %.0f ms (min %.0f, max %.0f) over %d"
          % (ma * 1e3, min(a) * 1e3, max(a) * 1e3, runs))
    print("bare Qt window start to ready:     median %.0f ms (min %.0f, max %.0f) over %d"
          % (mb * 1e3, min(b) * 1e3, max(b) * 1e3, runs))
    print("ratio client / bare window: %.2f" % (ma / mb))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Load test of ovira-exam-server on loopback.

N simulated students sign in (spread over a ramp), start an attempt of the
demo mock exam and sync every few seconds (a heartbeat and one changed answer
each time), against 1..P server processes on one database, SQLite or MariaDB
(a private mariadbd in a temporary folder). Students are spread over the
processes in turn, as a load balancer would. Bounded in count and time.

For each configuration it prints requests per second over the steady part,
p50/p99 latency per request kind and errors, then checks the database: every
answer the students last sent is stored exactly once with its last value.

  bench/exam_server_load.py --server build/release/server/ovira-exam-server \
      --students 2000 --processes 1,2,4 --backends sqlite,mariadb
"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import random
import resource
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

DEMO_PW = "load-demo-pw-1"
STUDENT_PW = "load-student-pw-1"
DB_PW = "load-db-pw-1"
MOCK = 2


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class MariaDb:
    """A throw-away mariadbd on a loopback port."""

    def __init__(self, root):
        self.dir = os.path.join(root, "mariadb")
        os.makedirs(self.dir)
        common = [f"--datadir={self.dir}/data", "--innodb-buffer-pool-size=256M",
                  "--innodb-log-file-size=64M", "--skip-log-bin",
                  "--character-set-server=utf8mb4", "--collation-server=utf8mb4_bin"]
        if os.geteuid() == 0:
            common.append("--user=root")
        subprocess.run(["mariadb-install-db", "--no-defaults", *common,
                        "--auth-root-authentication-method=normal", "--skip-test-db"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = free_port()
        self.socket = f"{self.dir}/sock"
        self.proc = subprocess.Popen(
            ["mariadbd", "--no-defaults", *common, f"--socket={self.socket}", f"--port={self.port}",
             "--bind-address=127.0.0.1", "--skip-name-resolve", "--max-connections=1000",
             f"--log-error={self.dir}/error.log"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(300):
            if self.sql("SELECT 1", check=False).returncode == 0:
                break
            time.sleep(0.1)
        self.sql(f"CREATE USER 'ovira'@'127.0.0.1' IDENTIFIED BY '{DB_PW}'; "
                 "GRANT ALL PRIVILEGES ON *.* TO 'ovira'@'127.0.0.1'")
        self.count = 0

    def sql(self, text, database=None, check=True):
        cmd = ["mariadb", "--no-defaults", "-S", self.socket, "-uroot", "-N", "-B"]
        if database:
            cmd.append(database)
        return subprocess.run(cmd, input=text, text=True, capture_output=True, check=check)

    def new_database(self):
        self.count += 1
        name = f"load_{self.count}"
        self.sql(f"CREATE DATABASE {name} CHARACTER SET utf8mb4 COLLATE utf8mb4_bin")
        return name, f"mysql://ovira@127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def admin(server, args, env):
    r = subprocess.run([server, *args], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {r.stderr}")
    return r.stdout


def password_hash(rounds):
    """The server's stored form of STUDENT_PW with `rounds` PBKDF2-SHA256 rounds."""
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", STUDENT_PW.encode(), salt, rounds, 32)
    return "pbkdf2_sha256${}${}${}".format(rounds, base64.b64encode(salt).decode(),
                                           base64.b64encode(key).decode())


def prepare(server, db_url, students, env, maria, dbname, path, login_rounds):
    admin(server, ["init", "--db", db_url, "--demo", "--demo-password", DEMO_PW], env)
    env2 = dict(env, OVIRA_NEW_PASSWORD=STUDENT_PW)
    admin(server, ["add-student", "--db", db_url, "--username", "load-template", "--full-name",
                   "Template", "--roll-number", "LOAD-T", "--exams", str(MOCK)], env2)
    if login_rounds:
        # Fewer hashing rounds for the students' password: the sign-in wave
        # then measures the server and its database instead of PBKDF2.
        fast = password_hash(login_rounds)
        if maria:
            maria.sql(f"UPDATE users SET password_hash = '{fast}' WHERE username = 'load-template'",
                      database=dbname)
        else:
            db = sqlite3.connect(path)
            db.execute("UPDATE users SET password_hash = ? WHERE username = 'load-template'",
                       (fast,))
            db.commit()
            db.close()
    # The other students copy the template's password hash (one password,
    # hashed once: 200,000 PBKDF2 rounds each would take minutes).
    rows = [(str(uuid.uuid4()), f"load{i}") for i in range(students)]
    if maria:
        values = ",".join(f"('{u}','{n}')" for u, n in rows)
        maria.sql(
            "CREATE TEMPORARY TABLE t (uuid VARCHAR(36), username VARCHAR(64));"
            f"INSERT INTO t VALUES {values};"
            "INSERT INTO users (uuid, username, password_hash, role, is_active) "
            "SELECT t.uuid, t.username, u.password_hash, 'student', 1 FROM t, users u "
            "WHERE u.username = 'load-template';"
            "INSERT INTO candidates (user_id, roll_number, full_name) "
            "SELECT id, CONCAT('R-', username), username FROM users WHERE username LIKE 'load%' "
            "AND username <> 'load-template';"
            f"INSERT INTO exam_assignments (exam_id, candidate_id) SELECT {MOCK}, c.id FROM "
            "candidates c JOIN users u ON u.id = c.user_id WHERE u.username LIKE 'load%' AND "
            "u.username <> 'load-template';", database=dbname)
    else:
        db = sqlite3.connect(path)
        h = db.execute("SELECT password_hash FROM users WHERE username='load-template'").fetchone()[0]
        db.executemany("INSERT INTO users (uuid, username, password_hash, role, is_active) "
                       "VALUES (?, ?, ?, 'student', 1)", [(u, n, h) for u, n in rows])
        db.execute("INSERT INTO candidates (user_id, roll_number, full_name) SELECT id, "
                   "'R-' || username, username FROM users WHERE username LIKE 'load%' AND "
                   "username <> 'load-template'")
        db.execute(f"INSERT INTO exam_assignments (exam_id, candidate_id) SELECT {MOCK}, c.id FROM "
                   "candidates c JOIN users u ON u.id = c.user_id WHERE u.username LIKE 'load%' "
                   "AND u.username <> 'load-template'")
        db.commit()
        db.close()


def start_servers(server, db_url, count, workers, root, env):
    procs, urls = [], []
    for i in range(count):
        out = open(os.path.join(root, f"serve{i}.out"), "w+")
        err = open(os.path.join(root, f"serve{i}.err"), "w")
        p = subprocess.Popen([server, "serve", "--db", db_url, "--port", "0", "--workers",
                              str(workers)], stdout=out, stderr=err, env=env)
        procs.append(p)
        for _ in range(600):
            out.seek(0)
            line = out.readline()
            if line.strip():
                urls.append(json.loads(line)["listening"])
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("server did not start")
    return procs, urls


class Conn:
    """One keep-alive HTTP/1.1 connection of a student."""

    def __init__(self, url):
        hostport = url.split("//", 1)[1]
        self.host, port = hostport.rsplit(":", 1)
        self.port = int(port)
        self.reader = self.writer = None

    async def request(self, method, path, body=None, token=None):
        data = json.dumps(body).encode() if body is not None else b""
        head = (f"{method} {path} HTTP/1.1\r\nHost: {self.host}\r\nContent-Length: {len(data)}\r\n"
                "Content-Type: application/json\r\nX-Ovira-Version: 0.2.11\r\n")
        if token:
            head += f"Authorization: Bearer {token}\r\n"
        for attempt in range(2):
            try:
                if self.writer is None:
                    self.reader, self.writer = await asyncio.open_connection(self.host, self.port)
                self.writer.write(head.encode() + b"\r\n" + data)
                status_line = await self.reader.readline()
                if not status_line:
                    raise ConnectionError("closed")
                status = int(status_line.split()[1])
                length = 0
                while True:
                    line = await self.reader.readline()
                    if line in (b"\r\n", b""):
                        break
                    k, _, v = line.decode().partition(":")
                    if k.lower() == "content-length":
                        length = int(v.strip())
                payload = await self.reader.readexactly(length) if length else b""
                return status, payload
            except (ConnectionError, asyncio.IncompleteReadError, OSError):
                # A keep-alive connection the server closed (idle time-out): once more on a new one.
                self.writer = None
                if attempt == 1:
                    raise
        raise ConnectionError("unreachable")


class Stats:
    def __init__(self):
        self.lat = {}
        self.errors = {}
        self.steady_from = None
        self.steady_count = 0
        self.cpu = {}

    def add(self, kind, seconds, ok, steady):
        self.lat.setdefault(kind, []).append(seconds)
        if not ok:
            self.errors[kind] = self.errors.get(kind, 0) + 1
        if steady:
            self.steady_count += 1


def pct(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


async def student(i, url, stats, expected, t0, ramp, steady_end, interval):
    await asyncio.sleep(ramp * i / max(1, expected["n"]))
    conn = Conn(url)

    async def call(kind, method, path, body=None, token=None):
        start = time.monotonic()
        try:
            status, payload = await conn.request(method, path, body, token)
        except Exception:
            status, payload = 0, b""
        now = time.monotonic()
        steady = stats.steady_from is not None and now >= stats.steady_from
        stats.add(kind, now - start, status == 200, steady)
        return status, payload

    status, payload = await call("sign-in", "POST", "/api/auth/login",
                                 {"username": f"load{i}", "password": STUDENT_PW})
    if status != 200:
        return
    token = json.loads(payload)["token"]
    attempt = str(uuid.uuid4())
    status, payload = await call("start", "POST", "/api/student/attempts",
                                 {"exam_id": MOCK, "attempt_uuid": attempt,
                                  "session_uuid": str(uuid.uuid4()), "question_order": [],
                                  "option_order": {}, "remaining_ms": 3600000, "elapsed_ms": 0},
                                 token)
    if status != 200:
        return
    reply = json.loads(payload)
    attempt = reply["attempt_uuid"]
    order = reply["question_order"]
    await asyncio.sleep(random.uniform(0, interval))
    n = 0
    while time.monotonic() < steady_end:
        q = order[n % len(order)]
        labels = [random.choice("ABCD")]
        wall = time.time()
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(wall)) + f".{int(wall % 1 * 1e6):06d}+00:00"
        key = f"{attempt}:{q}"
        items = [
            {"entity_type": "attempt_heartbeat", "idempotency_key": f"{attempt}:hb:{n}",
             "payload": {"attempt_uuid": attempt, "elapsed_ms": 5000 * n,
                         "remaining_ms": 3600000 - 5000 * n, "last_heartbeat_wall_utc": stamp,
                         "status": "in_progress"}},
            {"entity_type": "attempt_answer", "idempotency_key": key,
             "payload": {"attempt_uuid": attempt, "question_id": q, "selected_labels": labels,
                         "numerical_value": None, "status": "answered", "time_spent_ms": 1000,
                         "client_updated_at": stamp, "idempotency_key": key}},
        ]
        status, payload = await call("sync", "POST", "/api/student/sync", {"items": items}, token)
        if status == 200 and key in json.loads(payload).get("synced", []):
            expected["answers"][(attempt, q)] = labels
        n += 1
        await asyncio.sleep(interval)
    if conn.writer:
        conn.writer.close()


def check_database(maria, dbname, path, expected):
    query = ("SELECT a.uuid, q.question_id, q.selected_labels FROM attempt_answers q JOIN "
             "exam_attempts a ON a.id = q.attempt_id")
    if maria:
        out = maria.sql(query, database=dbname).stdout.strip().splitlines()
        rows = [line.split("\t") for line in out]
    else:
        db = sqlite3.connect(path)
        rows = db.execute(query).fetchall()
        db.close()
    stored = {}
    duplicated = 0
    for a, q, labels in rows:
        k = (a, int(q))
        if k in stored:
            duplicated += 1
        stored[k] = json.loads(labels) if labels else None
    lost = sum(1 for k in expected if k not in stored)
    wrong = sum(1 for k, v in expected.items() if k in stored and stored[k] != v)
    return len(rows), lost, duplicated, wrong


def cpu_seconds(pid):
    """User + system CPU time a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


async def measure_cpu(pids, start, end, stats):
    """CPU seconds each process (and this load client) spent in the steady part."""
    await asyncio.sleep(max(0.0, start - time.monotonic()))
    before = {k: cpu_seconds(p) for k, p in pids.items()}
    own = own_cpu_seconds()
    await asyncio.sleep(max(0.0, end - time.monotonic()))
    stats.cpu = {k: cpu_seconds(p) - before[k] for k, p in pids.items()}
    stats.cpu["load_client"] = own_cpu_seconds() - own


async def run_students(urls, args, stats, expected, pids):
    t0 = time.monotonic()
    steady_start = t0 + args.ramp + args.interval + 5
    stats.steady_from = steady_start
    steady_end = steady_start + args.duration
    await asyncio.gather(measure_cpu(pids, steady_start, steady_end, stats),
                         *(student(i, urls[i % len(urls)], stats, expected, t0, args.ramp,
                                   steady_end, args.interval) for i in range(args.students)))
    return steady_end - steady_start


def one_configuration(args, backend, processes, root, maria):
    env = dict(os.environ, OVIRA_SIGNING_SECRET="load-test-key", OVIRA_DB_PASSWORD=DB_PW)
    work = tempfile.mkdtemp(dir=root)
    if backend == "mariadb":
        dbname, db_url = maria.new_database()
        path = None
    else:
        dbname, path = None, os.path.join(work, "exam.db")
        db_url = path
    prepare(args.server, db_url, args.students, env, maria if backend == "mariadb" else None,
            dbname, path, args.login_rounds)
    procs, urls = start_servers(args.server, db_url, processes, args.workers, work, env)
    stats = Stats()
    expected = {"n": args.students, "answers": {}}
    try:
        pids = {f"server{i}": p.pid for i, p in enumerate(procs)}
        if maria and backend == "mariadb":
            pids["mariadbd"] = maria.proc.pid
        steady = asyncio.run(run_students(urls, args, stats, expected, pids))
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait(30)
    rows, lost, dup, wrong = check_database(maria if backend == "mariadb" else None, dbname, path,
                                            expected["answers"])
    all_lat = [x for v in stats.lat.values() for x in v]
    line = {
        "backend": backend, "processes": processes, "workers": args.workers,
        "students": args.students, "login_rounds": args.login_rounds or "server default",
        "load_average": os.getloadavg()[0], "steady_rps": round(stats.steady_count / steady, 1),
        "requests": len(all_lat), "errors": sum(stats.errors.values()),
        "p50_ms_all": round(pct(all_lat, 50) * 1000, 1),
        "p99_ms_all": round(pct(all_lat, 99) * 1000, 1),
    }
    for kind, values in stats.lat.items():
        line[f"{kind}_p50_ms"] = round(pct(values, 50) * 1000, 1)
        line[f"{kind}_p99_ms"] = round(pct(values, 99) * 1000, 1)
        line[f"{kind}_errors"] = stats.errors.get(kind, 0)
    # CPU per request answered in the steady part: what each request costs
    # the servers, the database server and this load client.
    servers = sum(v for k, v in stats.cpu.items() if k.startswith("server"))
    per = max(1, stats.steady_count)
    line["cpu_ms_per_request"] = {"servers": round(servers * 1000 / per, 3)}
    for k in ("mariadbd", "load_client"):
        if k in stats.cpu:
            line["cpu_ms_per_request"][k] = round(stats.cpu[k] * 1000 / per, 3)
    line.update({"answer_rows": rows, "expected_answers": len(expected["answers"]), "lost": lost,
                 "duplicated": dup, "wrong_value": wrong})
    print(json.dumps(line), flush=True)
    shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--students", type=int, default=2000)
    ap.add_argument("--processes", default="1,2,4")
    ap.add_argument("--backends", default="sqlite,mariadb")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--ramp", type=float, default=40.0, help="seconds over which students sign in")
    ap.add_argument("--duration", type=float, default=60.0, help="seconds of steady syncing")
    ap.add_argument("--interval", type=float, default=5.0, help="seconds between syncs")
    ap.add_argument("--login-rounds", type=int, default=0,
                    help="PBKDF2 rounds of the students' password (0: as the server hashes it)")
    args = ap.parse_args()
    if args.students > 5000 or args.duration > 600:
        sys.exit("bounded: at most 5000 students and 600 s")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    root = tempfile.mkdtemp(prefix="ovira-load-")
    maria = None
    try:
        backends = args.backends.split(",")
        if "mariadb" in backends:
            maria = MariaDb(root)
        for backend in backends:
            for p in [int(x) for x in args.processes.split(",")]:
                one_configuration(args, backend, p, root, maria)
    finally:
        if maria:
            maria.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

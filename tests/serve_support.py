"""What the tests of velquist serve share: the program, stores made with it,
a server started on a free loopback port, and requests to it."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

PROGRAM = os.environ.get("VELQUIST_PROGRAM", "")
DATA = os.environ.get("VELQUIST_DATA", "")
RECORD = 512


def run(*args, check=True, timeout=300):
    done = subprocess.run([PROGRAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError("velquist %s exited %d: %s" % (" ".join(args), done.returncode,
                                                            done.stderr.decode(errors="replace")))
    return done


def synth(path, fingers, impressions, seed):
    run("synth", "-o", path, "--fingers", str(fingers), "--impressions", str(impressions), "--seed", str(seed))
    return records_of(path)


def records_of(path):
    with open(path, "rb") as f:
        data = f.read()
    return [data[k:k + RECORD] for k in range(0, len(data), RECORD)]


def make_store(path, shard_size, *inputs):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    run("store", "add", path, *inputs, "--shard-size", str(shard_size))
    return path


def program_search(store, probe_path, level):
    """The matches of velquist search --store, as the server lists them."""
    done = run("search", "--probe", probe_path, "--store", store, "--level", str(level), "--json", check=False)
    result = json.loads(done.stdout)
    return [dict({"id": m["id"], "name": m["name"], "score": m["score"], "shard": s["shard"]},
                 **({"name_bytes": m["name_bytes"]} if "name_bytes" in m else {}))
            for s in result["shards"] for m in s["matches"]]


def fvc_files(every=1):
    """FVC2002 impressions (every k-th), or [] when the data is absent."""
    root = os.path.join(DATA, "fvc2002")
    if not DATA or not os.path.isdir(root):
        return []
    files = []
    for db in sorted(os.listdir(root)):
        folder = os.path.join(root, db)
        files += [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith(".iso")]
    return files[::every]


class Server:
    """velquist serve on 127.0.0.1 at a port it chose; stderr is kept."""

    def __init__(self, store, *args, work):
        self.err_path = os.path.join(work, "serve-%d.err" % time.monotonic_ns())
        self.err = open(self.err_path, "wb")
        self.process = subprocess.Popen([PROGRAM, "serve", "--store", store, "--listen", "127.0.0.1:0", *args],
                                        stdout=subprocess.PIPE, stderr=self.err)
        line = self.process.stdout.readline().decode()
        if "listening on http://" not in line:
            self.process.kill()
            self.process.wait()
            raise AssertionError("velquist serve did not start: %r; stderr: %s" % (line, self.stderr()))
        address = line.split("http://", 1)[1].strip().rstrip("/")
        self.host, port = address.rsplit(":", 1)
        self.port = int(port)

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def request(self, method, path, body=None, headers=None, timeout=120):
        """(status, headers, body) of one request on a connection of its own."""
        c = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def json(self, method, path, body=None, headers=None):
        status, _, data = self.request(method, path, body, headers)
        return status, json.loads(data) if data else None

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        code = self.process.wait(timeout=timeout)
        self.process.stdout.close()
        self.err.close()
        return code

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.err.close()


def quoted(name):
    """A name (bytes or str) as a query value: every byte but the unreserved percent-encoded."""
    return urllib.parse.quote(name, safe="")


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def run_clients(count, work):
    """work(k, barrier) on count threads released together; their exceptions are raised."""
    barrier = threading.Barrier(count)
    failures = []

    def one(k):
        try:
            work(k, barrier)
        except BaseException as e:   # reported below, with its client
            failures.append((k, e))

    threads = [threading.Thread(target=one, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        k, e = failures[0]
        raise AssertionError("client %d: %r" % (k, e)) from e


def require_program():
    if not PROGRAM or not os.path.exists(PROGRAM):
        print("VELQUIST_PROGRAM is not set to the velquist program", file=sys.stderr)
        sys.exit(2)


def run_tests(doc, module):
    """The unittest cases of module run as its main: the first argument is the
    work folder (module.WORK, made afresh); 2 with doc when it is missing."""
    require_program()
    if len(sys.argv) < 2:
        print(doc, file=sys.stderr)
        return 2
    module.WORK = sys.argv.pop(1)
    shutil.rmtree(module.WORK, ignore_errors=True)
    os.makedirs(module.WORK)
    return 0 if unittest.main(module=module, exit=False).result.wasSuccessful() else 1


def read_until_closed(sock):
    """Every byte the server sends on sock until it closes the connection."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk

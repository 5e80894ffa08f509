"""velquist serve's connections, over loopback: a second server on an
address in use is refused.

Usage: serve_connection_test.py WORK_DIR [unittest options]. Needs
$VELQUIST_PROGRAM.
"""

import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_support as vs   # noqa: E402

WORK = None


def path(name):
    return os.path.join(WORK, name)


def start(store, listen):
    """velquist serve --listen LISTEN: (the process, its first line of stdout)."""
    process = subprocess.Popen([vs.PROGRAM, "serve", "--store", store, "--listen", listen],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return process, process.stdout.readline().decode()


class ConnectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.records = vs.synth(path("fingers.rec"), 20, 2, 11)
        cls.store = vs.make_store(path("base.db"), 100, path("fingers.rec"))

    def test_an_address_in_use_is_refused(self):
        # The first server holds 127.0.0.1:P; a second one on it, or on every
        # address at P, stops at once and the first keeps its store.
        first, line = start(self.store, "127.0.0.1:0")
        try:
            port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
            for listen in ("127.0.0.1:%d" % port, "0.0.0.0:%d" % port):
                with self.subTest(listen):
                    second, out = start(self.store, listen)
                    _, err = second.communicate(timeout=60)
                    self.assertEqual(second.returncode, 1, out + err.decode())
                    self.assertEqual(err.decode(), "velquist serve: %s: the address is in use (another server?)\n"
                                     % listen)
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200"))
        finally:
            first.terminate()
            self.assertEqual(first.wait(timeout=30), 0)
            first.stdout.close()
            first.stderr.close()
        # And the other way round: a server on every address holds P for one on loopback.
        first, line = start(self.store, "0.0.0.0:0")
        try:
            port = int(line.rsplit(":", 1)[1].strip().rstrip("/"))
            second, out = start(self.store, "127.0.0.1:%d" % port)
            _, err = second.communicate(timeout=60)
            self.assertEqual(second.returncode, 1, out + err.decode())
            self.assertIn("the address is in use (another server?)", err.decode())
        finally:
            first.terminate()
            first.wait(timeout=30)
            first.stdout.close()
            first.stderr.close()


def main():
    global WORK
    vs.require_program()
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    WORK = sys.argv.pop(1)
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

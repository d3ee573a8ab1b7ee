"""Keeps answering the API when clients misbehave or the TLS material is bad: idle connections,
clients that send their request head slowly and open preview streams cannot take every worker;
the preview stream sends new images rather than a flood of repeats; and a bad certificate or
key closes only the HTTPS port, with a message naming the file."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import AgentTestCase, Page, init_devices
from test_capture import StreamReader

STREAM_CAP = 8  # preview streams served at once
HANG_BOUND = 15.0  # seconds: an answer later than this means the API was starved


def version(timeout=HANG_BOUND):
    return harness.get("/api/version?dummy=1", timeout=timeout)


class DrainedStream:
    """A preview stream whose frames are read (and thrown away) on a thread, as a browser does."""

    def __init__(self, reader):
        self.reader = reader
        self.stopped = False
        self.thread = threading.Thread(target=self._drain, daemon=True)
        self.thread.start()

    def _drain(self):
        try:
            while not self.stopped:
                self.reader.next_frame()
        except (OSError, EOFError):
            pass

    def close(self):
        self.stopped = True
        try:
            self.reader.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.reader.close()
        self.thread.join(timeout=30)


def idle_sockets(count):
    """Connections that never send a byte."""
    return [socket.create_connection(("127.0.0.1", harness.HTTP_PORT), timeout=30)
            for _ in range(count)]


class SlowClientsAndStreams(AgentTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.page = Page(page_id="availability")
        cls.handle = init_devices(cls.page)[0]

    def open_reader(self):
        """A preview stream; waits while the slots of streams closed just before are still
        held (a stream notices its page has gone at its next frame)."""
        deadline = time.monotonic() + HANG_BOUND
        while True:
            try:
                return StreamReader(self.page, self.handle)
            except AssertionError as refusal:
                if b" 503 " not in str(refusal).encode() or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def open_streams(self, count):
        streams = []
        try:
            for _ in range(count):
                streams.append(DrainedStream(self.open_reader()))
        except BaseException:
            for stream in streams:
                stream.close()
            raise
        return streams

    def stream_reply(self):
        """The reply head to one more stream request, or b"" when the server closed at once."""
        sock = socket.create_connection(("127.0.0.1", harness.HTTP_PORT), timeout=HANG_BOUND)
        try:
            sock.sendall(("GET /img/PreviewStreaming.bmp?sHandle=%s&id=%s HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\nCookie: %s\r\n\r\n" % (
                              self.handle, self.page.page_id, self.page.cookie)).encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data
        finally:
            sock.close()

    def test_api_answers_with_streams_at_cap_and_idle_sockets(self):
        streams = self.open_streams(STREAM_CAP)
        idle = idle_sockets(10)
        try:
            reply = version()
            self.assertEqual(reply.status, 200)
            self.assertIn(b"version", reply.body.lower())
        finally:
            for sock in idle:
                sock.close()
            for stream in streams:
                stream.close()

    def test_stream_beyond_cap_is_refused_and_a_freed_slot_is_reusable(self):
        streams = self.open_streams(STREAM_CAP)
        try:
            head = self.stream_reply()
            self.assertTrue(head.startswith(b"HTTP/1.1 503 "), head)
            self.assertIn(b"Retry-After:", head)
            streams.pop().close()
            # The slot comes back once its worker has seen the page go.
            deadline = time.monotonic() + HANG_BOUND
            while True:
                head = self.stream_reply()
                if head.startswith(b"HTTP/1.1 200 OK") or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
        finally:
            for stream in streams:
                stream.close()

    def test_api_answers_while_clients_send_their_headers_slowly(self):
        clients = idle_sockets(10)
        stop = threading.Event()
        request = b"GET /api/version?dummy=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "

        def trickle():
            position = 0
            while not stop.is_set():
                for sock in clients:
                    try:
                        sock.send(request[position % len(request):][:1] or b"a")
                    except OSError:
                        pass
                position += 1
                stop.wait(0.5)

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        try:
            time.sleep(1.0)  # every slow client has a worker reading its head
            reply = version()
            self.assertEqual(reply.status, 200)
        finally:
            stop.set()
            thread.join(timeout=10)
            for sock in clients:
                sock.close()

    def test_idle_connection_is_closed_by_the_header_timeout(self):
        sock = idle_sockets(1)[0]
        sock.settimeout(20)
        try:
            start = time.monotonic()
            self.assertEqual(sock.recv(1024), b"")  # closed, not answered
            self.assertLess(time.monotonic() - start, 20)
        finally:
            sock.close()

    def test_stream_of_an_unchanging_image_does_not_flood(self):
        stream = self.open_reader()
        try:
            first = stream.next_frame()
            frames = 1
            start = time.monotonic()
            while time.monotonic() - start < 3.0:
                frame = stream.next_frame()  # a repeat arrives a few times a second
                self.assertEqual(frame, first)
                frames += 1
            # A few repeats a second; the old stream sent hundreds of copies a second.
            self.assertLessEqual(frames, 60)
        finally:
            stream.close()


class BadTlsMaterial(unittest.TestCase):
    """The agent runs from a copy of its binary folder whose cert/ holds a bad file."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="webagent-tls-")
        self.bin = os.path.join(self.tmp, "bin")
        self.cert_dir = os.path.join(self.bin, "cert")
        os.makedirs(self.cert_dir)
        shutil.copy2(harness.AGENT_BIN, os.path.join(self.bin, "webagent"))
        self.cert = os.path.join(self.cert_dir, "localhost_cert.crt")
        self.key = os.path.join(self.cert_dir, "localhost_cert.key")
        good = os.path.join(harness.BIN_DIR, "cert")
        shutil.copy2(os.path.join(good, "localhost_cert.crt"), self.cert)
        shutil.copy2(os.path.join(good, "localhost_cert.key"), self.key)
        self.agent = None

    def tearDown(self):
        if self.agent is not None:
            self.agent.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_http_only(self, env=None):
        """Starts the agent; returns once the plain port answers."""
        self.agent = harness.Agent(binary=os.path.join(self.bin, "webagent"), env=env)
        self.agent.start(wait=False)
        deadline = time.monotonic() + 20
        while not harness.port_open(harness.HTTP_PORT):
            if self.agent.process.poll() is not None:
                self.fail("agent exited with %s: %s" % (self.agent.process.returncode,
                                                         self.agent.stderr()))
            self.assertLess(time.monotonic(), deadline, "plain HTTP port never opened")
            time.sleep(0.05)

    def assert_http_only(self, *expected, env=None):
        self.start_http_only(env)
        reply = version()
        self.assertEqual(reply.status, 200)
        self.assertFalse(harness.port_open(harness.HTTPS_PORT))
        stderr = self.agent.stderr()
        for text in expected:
            self.assertIn(text, stderr)
        self.assertIn("HTTPS port 8083 unavailable", stderr)
        # The server binds its port before it starts its worker threads and prints the banner,
        # so under load (the sanitizers, parallel suites) the banner can lag the open port.
        deadline = time.monotonic() + 20
        while "Web-Agent server Started" not in self.agent.stdout():
            self.assertLess(time.monotonic(), deadline, "no start banner: %r" % self.agent.stdout())
            time.sleep(0.05)
        self.assertEqual(self.agent.stop(), 0)
        stderr = self.agent.stderr()
        self.assertNotIn("ERROR: AddressSanitizer", stderr)
        self.assertNotIn("runtime error:", stderr)

    def test_damaged_certificate(self):
        with open(self.cert, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                    "-----END CERTIFICATE-----\n")
        self.assert_http_only("certificate file %s: not a usable PEM certificate" % self.cert)

    def test_missing_certificate_folder(self):
        shutil.rmtree(self.cert_dir)
        self.assert_http_only("certificate file %s: No such file or directory" % self.cert)

    def test_missing_key(self):
        os.remove(self.key)
        self.assert_http_only("private key file %s: No such file or directory" % self.key)

    def test_damaged_key(self):
        with open(self.key, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\ngarbage\n-----END PRIVATE KEY-----\n")
        self.assert_http_only("private key file %s: not a usable PEM private key" % self.key)

    def test_key_of_another_certificate(self):
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-out", self.key],
                       check=True, capture_output=True, timeout=30)
        self.assert_http_only("private key file %s does not belong to certificate file %s" % (
            self.key, self.cert))

    def test_installed_agent_whose_data_folder_cannot_be_made(self):
        # Installed layout: bin/ beside share/webagent/html, TLS files in the user's data
        # folder, which here lies under a plain file and so cannot be created.
        shutil.copytree(os.path.join(harness.ROOT, "html"),
                        os.path.join(self.tmp, "share", "webagent", "html"))
        blocker = os.path.join(self.tmp, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        self.assert_http_only("cannot create %s" % os.path.join(blocker, "data", "webagent"),
                              env={"XDG_DATA_HOME": os.path.join(blocker, "data")})


if __name__ == "__main__":
    unittest.main()

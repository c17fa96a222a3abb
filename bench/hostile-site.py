#!/usr/bin/env python3
"""A package site for bench/download-limits, on 127.0.0.1 only.

  hostile-site.py ROOT MODE

Prints its port on the first line of standard output and serves until it is
killed. HTTP/1.1 with connections kept alive.

  static  the files of ROOT, with an ETag and ranges ("bytes=N-")
  bombs   ROOT/list.html as it is; segment 0 (a path ending in ".0") 4 KiB of
          data; segment 1 a megabyte at 10 KiB a second; every later segment
          a gzip bomb: 1 GiB of zeros as about a megabyte of gzip, sent with
          Content-Encoding: gzip
"""
import http.server
import os
import sys
import time
import zlib

ROOT, MODE = sys.argv[1], sys.argv[2]


def make_bomb():
    """One gzip stream of 1 GiB of zeros, made a megabyte at a time."""
    zeros = bytes(1 << 20)
    out = bytearray()
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    for _ in range(1024):
        out += z.compress(zeros)
    out += z.flush()
    return bytes(out)


BOMB = make_bomb() if MODE == "bombs" else b""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave as they are written, with no wait for the
    # client's acknowledgement of the one before.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def static(self):
        path = os.path.join(ROOT, self.path.lstrip("/").partition("?")[0])
        if not os.path.isfile(path):
            return self.send(404, b"not found")
        with open(path, "rb") as f:
            data = f.read()
        etag = '"%x-%x"' % (os.stat(path).st_mtime_ns, len(data))
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-"):
            start = int(wanted[6:-1])
            if start >= len(data):
                return self.send(416, b"")
            return self.send(206, data[start:], [("ETag", etag),
                ("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))])
        return self.send(200, data, [("ETag", etag)])

    def bombs(self):
        if self.path.endswith("/list.html") or self.path == "/list.html":
            return self.static()
        number = self.path.rpartition(".")[2]
        if number == "0":
            return self.send(200, b"\x01" * 4096)
        if number == "1":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 20))
            self.end_headers()
            if self.command == "HEAD":
                return
            for _ in range(1024):
                self.wfile.write(b"\x02" * 1024)
                self.wfile.flush()
                time.sleep(0.1)
            return
        return self.send(200, BOMB, [("Content-Encoding", "gzip")])

    def do_GET(self):
        try:
            self.static() if MODE == "static" else self.bombs()
        except (BrokenPipeError, ConnectionResetError):
            pass

    do_HEAD = do_GET


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()

#!/usr/bin/env python3
"""Web server for the tests and benchmarks that talk HTTP, on 127.0.0.1 only.

Serves the files of ROOT. It tells its port by writing it to PORT_FILE (whole,
by rename) and ends once STOP_FILE exists or PORT_FILE is gone, or after half
an hour at the latest: a test program that started it may be unable to signal
it or wait for it (a Windows program under Wine), and may have crashed. Without --port-file it prints
the port on the first line of standard output. The first path component picks a behaviour for the rest of the path:

  /gzip/P          P sent with gzip transfer compression
  /redirect/P      302 to /P
  /loop/P          302 to itself, for ever
  /scheme/P        302 to file:// + ROOT/P, a scheme no client should follow
  /plain/N/P       302 to http://127.0.0.1:N/P, a plain-http server
  /status/N/P      status N with a short body
  /cut/P           the headers of P, half its body, then the connection closes
  /stall/P         the headers of P, half its body, then nothing
  /stallhead/P     nothing at all
  /badlength/P     P whole under a Content-Length 1000 bytes larger, then the
                   connection closes
  /segment/N/B/P   behaviour B for segment N of a download (a path that ends
                   in ".N"), the plain file P for every other path, the
                   catalogue page of a site among them
  /_count?T        how many requests arrived for the target T (not counted)
  /_connections    how many connections were accepted

A request in absolute form (through a proxy) is counted under its whole
address and served from its path.
"""
import argparse
import gzip
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

counts = {}
connections = 0
lock = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        global connections
        super().setup()
        with lock:
            connections += 1

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def file_bytes(self, path):
        try:
            with open(self.translate_path(path), "rb") as f:
                return f.read()
        except OSError:
            return None

    def send_partial(self, path, close):
        data = self.file_bytes(path)
        if data is None:
            return self.send_body(404, b"missing")
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        if close:
            self.close_connection = True
            return
        time.sleep(600)

    def do_GET(self):
        target = self.path
        path = urllib.parse.urlsplit(target).path
        if path == "/_count":
            with lock:
                n = counts.get(target.partition("?")[2], 0)
            return self.send_body(200, str(n).encode())
        if path == "/_connections":
            with lock:
                n = connections
            return self.send_body(200, str(n).encode())
        with lock:
            counts[target] = counts.get(target, 0) + 1
        self.serve(path)

    def serve(self, path):
        first, _, rest = path[1:].partition("/")
        rest = "/" + rest
        if first == "segment":
            number, _, faulty = rest[1:].partition("/")
            plain = "/" + faulty.partition("/")[2]
            return self.serve("/" + faulty if path.endswith("." + number) else plain)
        if first == "gzip":
            data = self.file_bytes(rest)
            if data is None:
                return self.send_body(404, b"missing")
            return self.send_body(200, gzip.compress(data), [("Content-Encoding", "gzip")])
        if first == "redirect":
            return self.send_body(302, b"moved", [("Location", rest)])
        if first == "loop":
            return self.send_body(302, b"moved", [("Location", path)])
        if first == "scheme":
            return self.send_body(302, b"moved", [("Location", "file://" + self.translate_path(rest))])
        if first == "plain":
            port, _, rest = rest[1:].partition("/")
            return self.send_body(302, b"moved", [("Location", "http://127.0.0.1:" + port + "/" + rest)])
        if first == "status":
            code = rest[1:].partition("/")[0]
            return self.send_body(int(code), b"<p id=a>error page</p>")
        if first == "cut":
            return self.send_partial(rest, close=True)
        if first == "stall":
            return self.send_partial(rest, close=False)
        if first == "stallhead":
            time.sleep(600)
            return
        if first == "badlength":
            data = self.file_bytes(rest)
            if data is None:
                return self.send_body(404, b"missing")
            self.send_response(200)
            self.send_header("Content-Length", str(len(data) + 1000))
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        self.path = path
        return super().do_GET()

    def copyfile(self, source, outputfile):
        self.connection.sendfile(source)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests, not a fault here.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port-file")
    parser.add_argument("--stop-file")
    args = parser.parse_args()
    handler = lambda *a, **kw: Handler(*a, directory=args.root, **kw)
    server = Server(("127.0.0.1", 0), handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port = str(server.server_address[1])
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(port + "\n")
        os.rename(args.port_file + ".tmp", args.port_file)
        threading.Thread(target=watch, args=(server, args.port_file, args.stop_file),
                         daemon=True).start()
    else:
        print(port, flush=True)
    server.serve_forever()


def watch(server, port_file, stop_file):
    deadline = time.monotonic() + 1800
    while time.monotonic() < deadline:
        if (stop_file and os.path.exists(stop_file)) or not os.path.exists(port_file):
            break
        time.sleep(0.1)
    server.shutdown()


if __name__ == "__main__":
    main()

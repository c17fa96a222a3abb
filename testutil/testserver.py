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
  /longreason/P    status 404 with a short body and a reason phrase of 60,000
                   bytes on its status line
  /cut/P           the headers of P, half its body, then the connection closes
  /stall/P         the headers of P, half its body, then nothing
  /stallhead/P     nothing at all
  /latehead/P      P, its headers a twentieth of a second late
  /badlength/P     P whole under a Content-Length 1000 bytes larger, then the
                   connection closes
  /segment/N/B/P   behaviour B for segment N of a download (a path that ends
                   in ".N"), the plain file P for every other path, the
                   catalogue page of a site among them
  /slow/P          P at about 4 MiB a second
  /onlyone/P       P, but 429 Too Many Requests while another request below
                   /onlyone/ is being served
  /norange/P       P with every Range header ignored
  /lastmodified/P  P with Last-Modified as its only validator, no ETag
  /weaketag/P      P with a weak ETag beside its Last-Modified
  /novalidators/P  P with neither ETag nor Last-Modified
  /contentetag/P   P with an ETag made from its bytes alone, as object stores
                   and content delivery networks give: a file rewritten with
                   the same bytes keeps its ETag
  /ignoreifrange/P P with every If-Range header ignored: a range comes from
                   the file as it is now, whichever version was named
  /shortrange/P    P, but a range is answered with its first 100 bytes only,
                   under a Content-Range that says so
  /shortbody/P     P, but a range is answered 100 bytes short, under a
                   Content-Range to the end of the file
  /busyhead/P      P, but the first two HEAD requests for each path are
                   answered 429 Too Many Requests with "Retry-After: 0"
  /_count?T        how many GET requests arrived for the target T (not counted)
  /_log?T          one line per GET or HEAD for the target T: the method and
                   the Range header ("-" without one)
  /_once/B?F       the next GET that serves the file F (its path under ROOT,
                   after the behaviours above) gets behaviour B: cut or stall;
                   or cutafter/G: half of F, then, once a GET for the path G
                   arrived (10 s at most), the cut
  /_disarm         forgets every behaviour /_once armed and no GET used
  /_connections    how many connections were accepted

Files are served with an ETag and a Last-Modified date, and a GET with
"Range: bytes=N-" gets 206 and the file from byte N on, unless an If-Range
header names another version of the file (then 200 and all of it); a range
beyond the end gets 416.

A request in absolute form (through a proxy) is counted under its whole
address and served from its path.
"""
import argparse
import gzip
import hashlib
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

counts = {}
heads = {}
requests = []
once = {}
armed_at = {}  # how many requests had arrived when each behaviour was armed
connections = 0
serving_one = 0
lock = threading.Lock()

# Path components that set a switch of the request handler and serve the rest
# of the path, for GET and HEAD alike.
SWITCHES = {
    "slow": "slow",
    "norange": "ignore_ranges",
    "lastmodified": "last_modified_only",
    "weaketag": "weak_etag",
    "novalidators": "without_validators",
    "contentetag": "content_etag",
    "ignoreifrange": "ignore_if_range",
    "shortrange": "short_range",
    "shortbody": "short_body",
    "busyhead": "busy_heads",
}


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        global connections
        super().setup()
        with lock:
            connections += 1

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=(), head=False):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if not head:
            self.wfile.write(body)

    def file_bytes(self, path):
        try:
            with open(self.translate_path(path), "rb") as f:
                return f.read()
        except OSError:
            return None

    def validators(self, path):
        """The ETag and Last-Modified of the file at path, as this request may show them."""
        try:
            st = os.stat(self.translate_path(path))
        except OSError:
            return None, None
        etag = '"%x-%x"' % (st.st_mtime_ns, st.st_size)
        if self.content_etag:
            try:
                with open(self.translate_path(path), "rb") as f:
                    etag = '"%s"' % hashlib.sha256(f.read()).hexdigest()[:32]
            except OSError:
                return None, None
        modified = self.date_time_string(int(st.st_mtime))
        if self.without_validators:
            return None, None
        if self.last_modified_only:
            return None, modified
        if self.weak_etag:
            return "W/" + etag, modified
        return etag, modified

    def send_validators(self, path):
        etag, modified = self.validators(path)
        if etag:
            self.send_header("ETag", etag)
        if modified:
            self.send_header("Last-Modified", modified)

    def send_file(self, path, head):
        local = self.translate_path(path)
        if not os.path.isfile(local):
            return self.send_body(404, b"missing")
        if not head:
            with lock:
                behaviour = once.pop(path, None)
            if behaviour and behaviour.startswith("cutafter/"):
                other = behaviour[len("cutafter"):]
                return self.send_partial(path, close=True, after=(other, armed_at.get(path, 0)))
            if behaviour:
                return self.send_partial(path, close=behaviour == "cut")
        size = os.path.getsize(local)
        status, first = 200, 0
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and wanted.endswith("-") and not self.ignore_ranges:
            condition = self.headers.get("If-Range")
            if condition is None or self.ignore_if_range or condition in self.validators(path):
                first = int(wanted[6:-1])
                status = 206
        if status == 206 and first >= size:
            return self.send_body(416, b"", [("Content-Range", "bytes */%d" % size)])
        last = size - 1
        if status == 206 and self.short_range:
            last = min(last, first + 99)
        end = last + 1
        if status == 206 and self.short_body:
            end = max(first, end - 100)
        self.send_response(status)
        self.send_header("Content-Length", str(end - first))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_validators(path)
        self.end_headers()
        if head or end == first:
            return
        with open(local, "rb") as f:
            if not self.slow:
                return self.connection.sendfile(f, offset=first, count=end - first)
            f.seek(first)
            while f.tell() < end and (piece := f.read(min(64 << 10, end - f.tell()))):
                self.wfile.write(piece)
                time.sleep(1 / 64)

    def send_partial(self, path, close, after=None):
        data = self.file_bytes(path)
        if data is None:
            return self.send_body(404, b"missing")
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.send_validators(path)
        self.end_headers()
        self.wfile.write(data[: len(data) // 2])
        self.wfile.flush()
        if after:
            other, since = after
            self.wait_for(lambda: any(urllib.parse.urlsplit(t).path == other and
                                      line.startswith("GET") for t, line in requests[since:]), 10)
        if close:
            self.close_connection = True
            return
        time.sleep(600)

    @staticmethod
    def wait_for(condition, seconds):
        """Waits until `condition()`, checked under the lock, holds, or
        `seconds` passed."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with lock:
                if condition():
                    return
            time.sleep(0.005)

    def reset(self):
        """One connection serves many requests: the switches last for one."""
        for attribute in SWITCHES.values():
            setattr(self, attribute, False)

    def do_HEAD(self):
        self.reset()
        target = self.path
        with lock:
            requests.append((target, "HEAD " + self.headers.get("Range", "-")))
        self.serve(urllib.parse.urlsplit(target).path, head=True)

    def do_GET(self):
        self.reset()
        target = self.path
        path = urllib.parse.urlsplit(target).path
        if path == "/_log":
            wanted = target.partition("?")[2]
            with lock:
                lines = "".join(line + "\n" for t, line in requests if t == wanted)
            return self.send_body(200, lines.encode())
        if path == "/_disarm":
            with lock:
                once.clear()
                armed_at.clear()
            return self.send_body(200, b"disarmed")
        if path.startswith("/_once/"):
            with lock:
                once[target.partition("?")[2]] = path[len("/_once/"):]
                armed_at[target.partition("?")[2]] = len(requests)
            return self.send_body(200, b"armed")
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
            requests.append((target, "GET " + self.headers.get("Range", "-")))
        self.serve(path)

    def serve(self, path, head=False):
        first, _, rest = path[1:].partition("/")
        rest = "/" + rest
        if first in SWITCHES:
            setattr(self, SWITCHES[first], True)
            return self.serve(rest, head)
        if head and self.busy_heads:
            with lock:
                heads[path] = heads.get(path, 0) + 1
                busy = heads[path] <= 2
            if busy:
                return self.send_body(429, b"busy", [("Retry-After", "0")], head)
        if head and first not in ("segment", "gzip", "redirect", "onlyone"):
            # Every other behaviour is for GET.
            return self.send_file(path, head=True)
        if first == "segment":
            number, _, faulty = rest[1:].partition("/")
            plain = "/" + faulty.partition("/")[2]
            if head:
                return self.serve(plain, head)
            return self.serve("/" + faulty if path.endswith("." + number) else plain)
        if first == "onlyone":
            global serving_one
            with lock:
                busy = serving_one > 0
                serving_one += 0 if busy else 1
            if busy:
                return self.send_body(429, b"busy", [("Retry-After", "1")], head)
            try:
                return self.serve(rest, head)
            finally:
                with lock:
                    serving_one -= 1
        if first == "gzip":
            data = self.file_bytes(rest)
            if data is None:
                return self.send_body(404, b"missing", head=head)
            return self.send_body(200, gzip.compress(data), [("Content-Encoding", "gzip")], head)
        if first == "redirect":
            return self.send_body(302, b"moved", [("Location", rest)], head)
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
        if first == "longreason":
            body = b"<p id=a>error page</p>"
            self.send_response(404, "Reason " * (60000 // 7))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return self.wfile.write(body)
        if first == "cut":
            return self.send_partial(rest, close=True)
        if first == "stall":
            return self.send_partial(rest, close=False)
        if first == "stallhead":
            time.sleep(600)
            return
        if first == "latehead":
            time.sleep(0.05)
            return self.serve(rest, head)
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
        return self.send_file(path, head)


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

#!/usr/bin/python3
"""Small servers for the download tests, on 127.0.0.1 and a port the system
chooses. Each prints its port on the first line of stdout once it listens,
and stops by itself: as soon as its stdin closes (the test that started it
ended), or after --timeout seconds. The timeout only ends a server nobody
stops; it outlasts ctest's limit for a test, so a slow test never loses its
server, and a stalled answer lasts until the test ends.

  net_servers.py http  [--root DIR] [--cert PEM --key PEM]
  net_servers.py proxy --log FILE
  net_servers.py ftp   --root DIR --user NAME --password WORD

The http server answers every path from its query:
  status=S        the status (200)
  location=URL    a Location header (status 302 unless given)
  loop=1          a redirect to the same address
  hops=N          N redirects to the same address with hops lowered by one
  type=T          a Content-Type header (none by default)
  file=NAME       the body is ROOT/NAME
  size=N          the body is N bytes of a fixed pattern
  echo=1          the body is the request line and headers as received
  framing=length  Content-Length (default), chunked or close (no length,
                  the connection closes at the end)
  length=K        announce K bytes whatever the body is; the connection
                  closes after the body
  stall=1         read the request, answer nothing
  stall=body      send the headers and 1 byte of the body, then nothing
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import http.client

PATTERN = bytes(range(256)) * 4096  # 1 MiB


def pattern_bytes(size):
    full, part = divmod(size, len(PATTERN))
    for _ in range(full):
        yield PATTERN
    if part:
        yield PATTERN[:part]


def watchdog(timeout):
    def on_stdin_closed():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except Exception:
            pass
        os._exit(0)

    threading.Thread(target=on_stdin_closed, daemon=True).start()
    timer = threading.Timer(timeout, lambda: os._exit(0))
    timer.daemon = True
    timer.start()


class Quiet:
    def log_message(self, *args):
        pass


class TestHandler(Quiet, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    lifetime = 30

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if q.get("stall") == "1":
            time.sleep(self.lifetime)
            return
        if q.get("loop") == "1":
            self.send_response(302)
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        hops = int(q.get("hops", "0"))
        if hops > 0:
            q["hops"] = str(hops - 1)
            target = url.path + "?" + urllib.parse.urlencode(q)
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = int(q.get("status", "302" if "location" in q else "200"))

        if "file" in q:
            with open(os.path.join(self.root, q["file"]), "rb") as f:
                chunks = [f.read()]
            size = len(chunks[0])
        elif "size" in q:
            size = int(q["size"])
            chunks = pattern_bytes(size)
        elif q.get("echo") == "1":
            text = self.requestline + "\r\n" + str(self.headers)
            chunks = [text.encode("latin-1")]
            size = len(chunks[0])
        else:
            chunks = [b"page %d\n" % status]
            size = len(chunks[0])

        framing = q.get("framing", "length")
        self.send_response(status)
        if "location" in q:
            self.send_header("Location", q["location"])
        if "type" in q:
            self.send_header("Content-Type", q["type"])
        if framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif framing == "close":
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", q.get("length", str(size)))
            if "length" in q:
                self.send_header("Connection", "close")
        self.end_headers()

        if q.get("stall") == "body":
            self.wfile.write(next(iter(chunks))[:1])
            self.wfile.flush()
            time.sleep(self.lifetime)
            return
        for chunk in chunks:
            if framing == "chunked":
                # Odd chunk sizes, so block boundaries fall anywhere.
                for i in range(0, len(chunk), 7000):
                    run = chunk[i:i + 7000]
                    self.wfile.write(b"%x\r\n" % len(run) + run + b"\r\n")
            else:
                self.wfile.write(chunk)
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        if framing == "close" or "length" in q:
            self.close_connection = True


class ProxyHandler(Quiet, BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_file = None

    def do_GET(self):
        record = {"line": self.requestline, "headers": {k: v for k, v in self.headers.items()}}
        with open(self.log_file, "a") as f:
            f.write(json.dumps(record) + "\n")
        url = urllib.parse.urlsplit(self.path)
        if url.hostname != "127.0.0.1":
            self.send_error(403)
            return
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")}
        # Generous: the origin answers slowly when the machine is busy.
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=60)
        path = url.path + ("?" + url.query if url.query else "")
        conn.request("GET", path, headers=headers)
        resp = conn.getresponse()
        body = resp.read()
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in ("content-length", "transfer-encoding", "connection"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        conn.close()


def serve_http(args):
    TestHandler.root = args.root
    TestHandler.lifetime = args.timeout
    server = ThreadingHTTPServer(("127.0.0.1", 0), TestHandler)
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    return server


def serve_proxy(args):
    ProxyHandler.log_file = args.log
    server = ThreadingHTTPServer(("127.0.0.1", 0), ProxyHandler)
    server.daemon_threads = True
    return server


def serve_ftp(args):
    import logging
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    logging.basicConfig(level=logging.ERROR)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.masquerade_address = None
    # A refused login is answered at once, not after the usual pause.
    handler.auth_failed_timeout = 0.1
    server = FTPServer(("127.0.0.1", 0), handler)
    return server


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["http", "proxy", "ftp"])
    p.add_argument("--root", default=".")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--log")
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="password")
    p.add_argument("--timeout", type=float, default=600)
    args = p.parse_args()
    watchdog(args.timeout)
    if args.mode == "ftp":
        server = serve_ftp(args)
        port = server.socket.getsockname()[1]
        print(port, flush=True)
        server.serve_forever()
    else:
        server = serve_http(args) if args.mode == "http" else serve_proxy(args)
        print(server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()

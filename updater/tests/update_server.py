#!/usr/bin/env python3
"""A throw-away update server for the updater's tests.

Serves a directory on 127.0.0.1 at a free port and prints "READY <port>" once
it listens. Extra behaviours for single paths:
  --redirect PATH=TARGET   answer PATH with 302 to TARGET
  --hang PATH              accept PATH and never answer (until shutdown)
  --slow PATH              send PATH's body in small pieces over ~2.5 s
  --endless PATH           answer PATH with a body that never ends (no length)
  --tls CERT KEY           serve HTTPS with this (self-signed) certificate
Every request path is appended to --log when given. The server ends by itself
after --lifetime seconds, whatever the test does.
"""
import argparse
import functools
import http.server
import os
import ssl
import sys
import threading
import time

stop = threading.Event()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--redirect", action="append", default=[])
    ap.add_argument("--hang", action="append", default=[])
    ap.add_argument("--slow", action="append", default=[])
    ap.add_argument("--endless", action="append", default=[])
    ap.add_argument("--log")
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--lifetime", type=float, default=60.0)
    args = ap.parse_args()
    redirects = dict(r.split("=", 1) for r in args.redirect)
    log_lock = threading.Lock()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_request_path(self):
            if args.log:
                with log_lock, open(args.log, "a") as f:
                    f.write(self.path + "\n")

        def do_GET(self):
            self.log_request_path()
            path = self.path.split("?", 1)[0]
            if path in redirects:
                body = b"moved"
                self.send_response(302)
                self.send_header("Location", redirects[path])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if path in args.hang:
                stop.wait(args.lifetime)
                return
            if path in args.endless:
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                piece = b"A" * 65536
                try:
                    while not stop.is_set():
                        self.wfile.write(piece)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return
            if path in args.slow:
                with open(os.path.join(args.root, path.lstrip("/")), "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                pieces = 10
                step = max(1, len(data) // pieces)
                for i in range(0, len(data), step):
                    if stop.is_set():
                        return
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
                    time.sleep(0.25)
                return
            super().do_GET()

        def log_message(self, fmt, *a):
            sys.stderr.write("update_server: " + (fmt % a) + "\n")

    handler = functools.partial(Handler, directory=args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    stop.wait(args.lifetime)
    stop.set()
    server.shutdown()


if __name__ == "__main__":
    main()

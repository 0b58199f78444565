#!/usr/bin/env python3
"""Loopback HTTPS file server for the updater test: serves the files of a
directory, binds 127.0.0.1 on a free port and prints "PORT <n>" first.
Stops by itself after --lifetime seconds.

  addons_https_server.py DIR CERT KEY [--lifetime SECONDS] [--log FILE]
                         [--redirect PATH=URL]... [--hold PATH=GATE]...

--log: appends the path of every request, one a line.
--redirect: answers PATH with 302 to URL.
--hold: sends the first half of PATH's file, then waits until the file GATE
exists before it sends the rest.
"""
import argparse
import functools
import http.server
import os
import ssl
import sys
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("dir")
p.add_argument("cert")
p.add_argument("key")
p.add_argument("--lifetime", type=float, default=120)
p.add_argument("--log")
p.add_argument("--redirect", action="append", default=[])
p.add_argument("--hold", action="append", default=[])
a = p.parse_args()
redirects = dict(r.split("=", 1) for r in a.redirect)
holds = dict(h.split("=", 1) for h in a.hold)


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if a.log:
            with open(a.log, "a") as f:
                f.write(self.path + "\n")
        if self.path in redirects:
            self.send_response(302)
            self.send_header("Location", redirects[self.path])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path in holds:
            with open(os.path.join(a.dir, self.path.lstrip("/")), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            while not os.path.exists(holds[self.path]):
                time.sleep(0.02)
            self.wfile.write(body[len(body) // 2:])
            return
        super().do_GET()


httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=a.dir))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(a.cert, a.key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print("PORT %d" % httpd.server_address[1], flush=True)
threading.Timer(a.lifetime, httpd.shutdown).start()
httpd.serve_forever()
sys.exit(0)

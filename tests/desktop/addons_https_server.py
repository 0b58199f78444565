#!/usr/bin/env python3
"""Loopback HTTPS file server for the updater test: serves the files of a
directory, binds 127.0.0.1 on a free port and prints "PORT <n>" first.
Stops by itself after --lifetime seconds.

  addons_https_server.py DIR CERT KEY [--lifetime SECONDS]
"""
import argparse
import functools
import http.server
import ssl
import sys
import threading

p = argparse.ArgumentParser()
p.add_argument("dir")
p.add_argument("cert")
p.add_argument("key")
p.add_argument("--lifetime", type=float, default=120)
a = p.parse_args()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass


httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=a.dir))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(a.cert, a.key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print("PORT %d" % httpd.server_address[1], flush=True)
threading.Timer(a.lifetime, httpd.shutdown).start()
httpd.serve_forever()
sys.exit(0)

#!/usr/bin/env python3
"""A host on the internet side of the world: accepts TCP connections on the
given port over IPv4 and IPv6 and writes one line "peer <address>" for each,
so that a test can tell by which path a connection arrived. Runs until
killed."""
import selectors
import socket
import sys

port = int(sys.argv[1])
sel = selectors.DefaultSelector()
for family, host in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind((host, port))
    s.listen(64)
    sel.register(s, selectors.EVENT_READ)
print("listening", flush=True)
while True:
    for key, _ in sel.select():
        c, addr = key.fileobj.accept()
        print("peer", addr[0], flush=True)
        c.close()

#!/usr/bin/env python3
"""Stands in for the internet probe target: accepts TCP connections on the
given address and closes them at once. Runs until killed."""
import socket
import sys

host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((host, port))
s.listen(64)
print("listening", flush=True)
while True:
    c, _ = s.accept()
    c.close()

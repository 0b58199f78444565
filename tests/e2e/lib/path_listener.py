#!/usr/bin/env python3
"""Listens on one link (a raw packet socket on the interface given first) and
writes one line "seen <source> <destination>" for every IPv4 or IPv6 packet
arriving there whose destination is one of the addresses given after it. The
tunnel's own packets go to the server's link address, so on the client's
physical link anything it writes is traffic that left outside the tunnel.
Runs until killed."""
import socket
import sys

iface, targets = sys.argv[1], set(sys.argv[2:])
ETH_P_ALL = 0x0003
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
s.bind((iface, 0))
print("listening", flush=True)
while True:
    frame, addr = s.recvfrom(65535)
    if addr[2] == socket.PACKET_OUTGOING:
        continue
    ethertype, ip = addr[1], frame[14:]
    if ethertype == 0x0800 and len(ip) >= 20:
        src, dst = (socket.inet_ntop(socket.AF_INET, ip[o:o + 4]) for o in (12, 16))
    elif ethertype == 0x86DD and len(ip) >= 40:
        src, dst = (socket.inet_ntop(socket.AF_INET6, ip[o:o + 16]) for o in (8, 24))
    else:
        continue
    if dst in targets:
        print("seen", src, dst, flush=True)

#!/usr/bin/env python3
"""Opens N streams of GET PATH on one HTTP/2 connection (prior knowledge, no TLS) and never grants flow-control
window beyond the initial 64 KiB: each answer stalls in the server. Reads and drops what comes so that every
answer's head arrives. Prints "ready K" once every stream has its head (K of them) or was reset, or after 10 s
without a frame (a server may answer only as many as it has target connections), then holds the connection
until stdin ends.
usage: stall.py HOST:PORT PATH N"""
import socket
import struct
import sys
import threading


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(index, value):
    # Literal header field without indexing, name from the static table (RFC 7541 6.2.2), no Huffman.
    v = value.encode()
    assert index < 15 and len(v) < 127
    return bytes([index, len(v)]) + v


def main():
    host, port = sys.argv[1].rsplit(":", 1)
    path, n = sys.argv[2], int(sys.argv[3])
    s = socket.create_connection((host, int(port)))
    s.settimeout(10)
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
    block = b"\x82\x86" + literal(4, path) + literal(1, "bench")  # GET, http, :path, :authority
    s.sendall(b"".join(frame(1, 0x5, 2 * i + 1, block) for i in range(n)))  # END_STREAM | END_HEADERS
    heads, resets = set(), set()
    buf = b""
    while len(heads) + len(resets) < n:
        try:
            data = s.recv(65536)
        except socket.timeout:
            break
        if not data:
            sys.exit("stall: connection closed after %d answers" % len(heads))
        buf += data
        while len(buf) >= 9:
            length = int.from_bytes(buf[:3], "big")
            if len(buf) < 9 + length:
                break
            kind, flags, stream = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
            if kind == 4 and not flags & 1:
                s.sendall(frame(4, 1, 0))  # SETTINGS ack
            elif kind == 1 and stream not in resets:
                heads.add(stream)
            elif kind == 3:
                resets.add(stream)
            buf = buf[9 + length:]
    if resets:
        print("stall: %d streams reset" % len(resets), file=sys.stderr)
    print("ready %d" % len(heads), flush=True)

    s.settimeout(None)

    def drain():
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass

    threading.Thread(target=drain, daemon=True).start()
    sys.stdin.read()
    s.close()


main()

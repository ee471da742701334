#!/usr/bin/env python3
"""A database server that agrees to TLS and then trickles its handshake.

Usage: trickle_tls_server.py PROTOCOL READY_FILE [SECONDS]
PROTOCOL is "pgsql" (the MySQL driver bounds each read of its start, not
the whole connect, so it has no such test). Listens on 127.0.0.1, port 0 (the system's
choice), and writes the port to READY_FILE (whole, then renamed into place).
To every connection it plays PostgreSQL's start up to the TLS request
(the SSLRequest, answered "S"), then sends the header of a TLS
handshake record of 16 KiB and one byte of its body every 1.5 seconds, so
that every read of the client's handshake gets something in time and the
handshake never ends. Stops by itself after SECONDS (default 60).
"""
import os
import socket
import struct
import sys
import threading
import time

def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def serve(conn, until):
    try:
        conn.settimeout(max(0.1, until - time.time()))
        length = struct.unpack("!I", recv_exact(conn, 4))[0]
        recv_exact(conn, length - 4)
        conn.sendall(b"S")
        # A handshake record (type 22, TLS 1.2) of 16 KiB holding a
        # ServerHello of 16,380 bytes (version 3.3, then zeros), sent a byte
        # at a time: the client takes a message whole before it looks at it.
        conn.sendall(b"\x16\x03\x03\x40\x00")
        body = b"\x02\x00\x3f\xfc"
        sent = 0
        while time.time() < until:
            time.sleep(1.5)
            conn.sendall(body[sent:sent + 1] if sent < len(body) else b"\x00")
            sent += 1
    except (OSError, EOFError):
        pass
    finally:
        conn.close()


def main():
    protocol, ready = sys.argv[1], sys.argv[2]
    if protocol != "pgsql":
        sys.exit("trickle_tls_server.py: the only protocol is pgsql")
    until = time.time() + (float(sys.argv[3]) if len(sys.argv) > 3 else 60.0)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    with open(ready + ".part", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(ready + ".part", ready)
    while time.time() < until:
        listener.settimeout(max(0.1, until - time.time()))
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        threading.Thread(target=serve, args=(conn, until), daemon=True).start()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A scripted PostgreSQL server for the driver's tests: the answers a real
server does not give (odd authentication codes, broken SCRAM messages, huge
or short messages, COPY from the client).

Usage: pg_script_server.py PORT SCENARIO. Listens on 127.0.0.1:PORT (0: a
port the system gives, which the test reads from the sockets this process
holds) and plays SCENARIO to every connection (connections that send
nothing are dropped quietly).
"""
import base64
import hashlib
import hmac
import os
import socket
import struct
import sys
import threading
import time

PASSWORD = "secret"


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def msg(kind, body=b""):
    return kind + struct.pack("!I", len(body) + 4) + body


def auth(code, rest=b""):
    return msg(b"R", struct.pack("!I", code) + rest)


def ready():
    return msg(b"Z", b"I")


def error(message, code="28P01", severity="FATAL"):
    body = b"S" + severity.encode() + b"\0C" + code.encode() + b"\0M" + message.encode() + b"\0\0"
    return msg(b"E", body)


def read_message(conn):
    head = recv_exact(conn, 5)
    length = struct.unpack("!I", head[1:])[0]
    return head[:1], recv_exact(conn, length - 4)


def scram_server(conn, scenario):
    conn.sendall(auth(10, b"SCRAM-SHA-256\0\0"))
    kind, body = read_message(conn)
    mech, rest = body.split(b"\0", 1)
    size = struct.unpack("!I", rest[:4])[0]
    client_first = rest[4:4 + size].decode()
    bare = client_first[3:]
    client_nonce = dict(p.split("=", 1) for p in bare.split(","))["r"]
    salt = os.urandom(16)
    iterations = 4096
    nonce = client_nonce + "srv" + base64.b64encode(os.urandom(9)).decode()
    if scenario == "scram-bad-nonce":
        nonce = "x" + nonce
    server_first = "r=%s,s=%s,i=%d" % (nonce, base64.b64encode(salt).decode(), iterations)
    if scenario == "scram-no-salt":
        server_first = "r=%s,i=4096" % nonce
    elif scenario == "scram-bad-salt":
        server_first = "r=%s,s=%%%%%%,i=4096" % nonce
    elif scenario == "scram-bad-iterations":
        server_first = "r=%s,s=%s,i=-5" % (nonce, base64.b64encode(salt).decode())
    elif scenario == "scram-many-iterations":
        server_first = "r=%s,s=%s,i=4000000000" % (nonce, base64.b64encode(salt).decode())
    conn.sendall(auth(11, server_first.encode()))
    kind, body = read_message(conn)
    client_final = body.decode()
    without_proof, proof = client_final.rsplit(",p=", 1)
    salted = hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), salt, iterations)
    client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
    stored_key = hashlib.sha256(client_key).digest()
    auth_message = (bare + "," + server_first + "," + without_proof).encode()
    signature = hmac.new(stored_key, auth_message, hashlib.sha256).digest()
    recovered = bytes(a ^ b for a, b in zip(base64.b64decode(proof), signature))
    if hashlib.sha256(recovered).digest() != stored_key or without_proof != "c=biws,r=" + nonce:
        conn.sendall(error('password authentication failed for user "scripted"'))
        return False
    server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
    verifier = base64.b64encode(hmac.new(server_key, auth_message, hashlib.sha256).digest()).decode()
    final = "v=" + verifier
    if scenario == "scram-no-verifier":
        final = "e=other-error"
    elif scenario == "scram-wrong-verifier":
        final = "v=" + base64.b64encode(b"\0" * 32).decode()
    conn.sendall(auth(12, final.encode()))
    return True


def serve(conn, scenario):
    first = recv_exact(conn, 8)
    length, code = struct.unpack("!II", first)
    if code == 80877103 and scenario == "ssl-stall":
        # Agrees to TLS, then says nothing more (bounded).
        conn.sendall(b"S")
        time.sleep(30)
        return
    if code == 80877103:
        conn.sendall(b"X" if scenario == "ssl-invalid" else b"N")
        first = recv_exact(conn, 8)
        length, code = struct.unpack("!II", first)
    params = recv_exact(conn, length - 8).split(b"\0")
    pairs = dict(zip(params[0::2], params[1::2]))
    if scenario == "startup-echo":
        text = " ".join("%s=%s" % (k.decode(), v.decode()) for k, v in pairs.items() if k)
        conn.sendall(error(text, "28000"))
        return
    if scenario == "auth-gss":
        conn.sendall(auth(7))
        return
    if scenario == "auth-short":
        conn.sendall(msg(b"R", b"\0\0"))
        return
    if scenario == "md5-short":
        conn.sendall(auth(5, b"ab"))
        return
    if scenario == "clear-text":
        # Asks for the password as it is; "secret" signs in.
        conn.sendall(auth(3))
        kind, body = read_message(conn)
        if kind != b"p" or body != b"secret\0":
            conn.sendall(error('password authentication failed for user "scripted"'))
            return
    if scenario == "sasl-other":
        conn.sendall(auth(10, b"SCRAM-SHA-1\0\0"))
        return
    if scenario.startswith("scram"):
        if not scram_server(conn, scenario):
            return
    if scenario == "huge-startup":
        conn.sendall(b"S" + struct.pack("!I", 0x7FFFFFF0) + b"server_version\0")
        conn.recv(1)
        return
    if scenario == "startup-trickle":
        # A start-up that never ends: one byte of a ParameterStatus every
        # half second, so no single read waits long (bounded).
        conn.sendall(auth(0))
        for b in msg(b"S", b"x" * 200):
            conn.sendall(bytes([b]))
            time.sleep(0.5)
        return
    if scenario == "startup-flood":
        # ParameterStatus messages without end (bounded here).
        conn.sendall(auth(0))
        status = msg(b"S", b"x\0y\0")
        for _ in range(100):
            conn.sendall(status * 1000)
        return
    if scenario == "unexpected":
        conn.sendall(auth(0) + msg(b"Q", b"x\0"))
        return
    conn.sendall(auth(0) + msg(b"S", b"server_version\x0015.99 scripted\0") + msg(b"K", b"\0\0\0\1\0\0\0\2") + ready())
    queries = 0
    while True:
        try:
            kind, body = read_message(conn)
        except EOFError:
            return
        if kind == b"X":
            return
        queries += 1
        int4_column = struct.pack("!H", 1) + b"n\0" + struct.pack("!IHIhiH", 0, 0, 23, 4, -1, 0)
        if scenario == "huge-row":
            conn.sendall(msg(b"T", int4_column) + b"D" + struct.pack("!I", 0x60000000))
            conn.recv(1)
            return
        if scenario == "cut-row":
            conn.sendall(msg(b"T", int4_column) + b"D" + struct.pack("!I", 100000000) + b"\0\1")
            # A clean end of stream: what the client sent is read first.
            conn.shutdown(socket.SHUT_WR)
            while conn.recv(65536):
                pass
            return
        if scenario == "endless-rows":
            # DataRow messages without end (bounded here at 200 MB).
            row = msg(b"D", struct.pack("!Hi", 1, 1000) + b"r" * 1000)
            conn.sendall(msg(b"T", int4_column))
            for _ in range(200):
                conn.sendall(row * 1000)
            return
        if scenario == "endless-notices":
            # NoticeResponse messages without end (bounded here at 200 MB).
            notice = msg(b"N", b"SNOTICE\0C00000\0M" + b"n" * 100 + b"\0\0")
            for _ in range(2000):
                conn.sendall(notice * 1000)
            return
        if scenario == "slow" and queries == 1:
            # The description, then three seconds of silence (longer than
            # the client's PDO::ATTR_TIMEOUT), then the row.
            conn.sendall(msg(b"T", int4_column))
            time.sleep(3)
            conn.sendall(msg(b"D", struct.pack("!Hi", 1, 2) + b"42") + msg(b"C", b"SELECT 1\0") + ready())
            continue
        if scenario == "short-row" and queries == 1:
            conn.sendall(msg(b"T", int4_column) + msg(b"D", struct.pack("!Hi", 1, 100) + b"42") +
                         msg(b"C", b"SELECT 1\0") + ready())
            continue
        if scenario == "copy-in" and queries == 1:
            conn.sendall(msg(b"G", b"\0\0\0"))
            kind, body = read_message(conn)
            text = "COPY from stdin failed: " + body.rstrip(b"\0").decode() if kind == b"f" else "no CopyFail"
            conn.sendall(error(text, "57014", "ERROR") + ready())
            continue
        conn.sendall(msg(b"T", int4_column) + msg(b"D", struct.pack("!Hi", 1, 2) + b"42") +
                     msg(b"C", b"SELECT 1\0") + ready())


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)

    def run(conn):
        try:
            serve(conn, scenario)
        except (EOFError, OSError, ValueError, KeyError):
            pass
        finally:
            conn.close()

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=run, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()

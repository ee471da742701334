#!/usr/bin/env python3
"""A scripted MySQL server for what MariaDB does not do.

fake_server.py PORT SCENARIO KEYDIR REPORT
Accepts one connection on 127.0.0.1:PORT (on the Unix socket PORT names
when it is a path) and plays SCENARIO. The RSA key
pair is read from KEYDIR (private.pem, made by the test with openssl); the
password the client proves is "secret". REPORT receives one line saying what
the server saw ("ok ..." or "fail ...").
"""
import hashlib
import os
import socket
import ssl
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

PASSWORD = b"secret"
NONCE = bytes(range(0x41, 0x41 + 20))
NONCE2 = bytes(range(0x61, 0x61 + 20))


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.seq = 0
        self.buf = b""

    def _read(self, n):
        # Exactly what is asked for, never more: the bytes after a TLS request
        # are the client's TLS hello, which the TLS layer must read itself.
        while len(self.buf) < n:
            chunk = self.sock.recv(n - len(self.buf))
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_piece(self):
        h = self._read(4)
        n = h[0] | h[1] << 8 | h[2] << 16
        self.seq = (h[3] + 1) & 0xFF
        return h[3], self._read(n)

    def read(self):
        seq, data = self.read_piece()
        while len(data) % 0xFFFFFF == 0 and data:
            _, more = self.read_piece()
            data += more
            if len(more) < 0xFFFFFF:
                break
        return data

    def write_many(self, payload, count):
        """`count` packets of `payload` (below 16 MiB), sent in batches; ends
        early when the client has gone."""
        batch = 1000
        while count > 0:
            n = min(batch, count)
            out = b""
            for _ in range(n):
                out += len(payload).to_bytes(3, "little") + bytes([self.seq]) + payload
                self.seq = (self.seq + 1) & 0xFF
            self.sock.sendall(out)
            count -= n

    def write(self, payload):
        out = b""
        while True:
            piece, payload = payload[:0xFFFFFF], payload[0xFFFFFF:]
            out += len(piece).to_bytes(3, "little") + bytes([self.seq])
            out += piece
            self.seq = (self.seq + 1) & 0xFF
            if len(piece) < 0xFFFFFF:
                break
        self.sock.sendall(out)


def lenenc(n):
    if n < 0xFB:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfc" + n.to_bytes(2, "little")
    if n <= 0xFFFFFF:
        return b"\xfd" + n.to_bytes(3, "little")
    return b"\xfe" + n.to_bytes(8, "little")


def lstr(b):
    return lenenc(len(b)) + b


CAPS = 0x200 | 0x8000 | 0x80000 | 0x200000 | 0x1000000 | 0x2000 | 0x20000 | 0x10000 | 0x4 | 0x8 | 0x40000


def handshake(plugin=b"mysql_native_password", version=10, caps=CAPS, nonce=NONCE):
    p = bytes([version]) + b"5.7.99-fake\0" + (7).to_bytes(4, "little") + nonce[:8] + b"\0"
    p += (caps & 0xFFFF).to_bytes(2, "little") + b"\x2d" + (2).to_bytes(2, "little")
    p += (caps >> 16).to_bytes(2, "little") + bytes([21]) + b"\0" * 10 + nonce[8:] + b"\0" + plugin + b"\0"
    return p


OK = b"\x00\x00\x00" + (2).to_bytes(2, "little") + b"\0\0"


def err(code, state, msg):
    return b"\xff" + code.to_bytes(2, "little") + (b"#" + state if state else b"") + msg


def native(nonce):
    h1 = hashlib.sha1(PASSWORD).digest()
    h2 = hashlib.sha1(h1).digest()
    return bytes(a ^ b for a, b in zip(h1, hashlib.sha1(nonce[:20] + h2).digest()))


def sha2(nonce):
    h1 = hashlib.sha256(PASSWORD).digest()
    h3 = hashlib.sha256(hashlib.sha256(h1).digest() + nonce[:20]).digest()
    return bytes(a ^ b for a, b in zip(h1, h3))


def parse_response(p):
    caps = int.from_bytes(p[0:4], "little")
    pos = 32
    end = p.index(b"\0", pos)
    user = p[pos:end]
    pos = end + 1
    n = p[pos]
    pos += 1
    if n == 0xFC:
        n = int.from_bytes(p[pos:pos + 2], "little")
        pos += 2
    auth = p[pos:pos + n]
    pos += n
    db = b""
    if caps & 0x8:
        end = p.index(b"\0", pos)
        db = p[pos:end]
        pos = end + 1
    plugin = p[pos:p.index(b"\0", pos)] if caps & 0x80000 else b""
    return caps, user, auth, db, plugin


def decrypt_check(private, cipher, nonce):
    plain = private.decrypt(cipher, padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
    plain = bytes(b ^ nonce[i % 20] for i, b in enumerate(plain))
    return plain == PASSWORD + b"\0"


def column(name, type_code=253, flags=0):
    return lstr(b"def") + lstr(b"") + lstr(b"") + lstr(b"") + lstr(name) + lstr(b"") + b"\x0c" + \
        (45).to_bytes(2, "little") + (1 << 24).to_bytes(4, "little") + bytes([type_code]) + \
        flags.to_bytes(2, "little") + b"\0\0\0"


PACE = 1.5

EOF_OK = b"\xfe\x00\x00" + (2).to_bytes(2, "little") + b"\0\0"


def main():
    port, scenario, keydir, report = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
    with open(os.path.join(keydir, "private.pem"), "rb") as f:
        private = serialization.load_pem_private_key(f.read(), None)
    public_pem = private.public_key().public_bytes(serialization.Encoding.PEM,
                                                   serialization.PublicFormat.SubjectPublicKeyInfo)
    if port.isdigit():
        lst = socket.socket()
        lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        lst.bind(("127.0.0.1", int(port)))
    else:
        lst = socket.socket(socket.AF_UNIX)
        lst.bind(port)
    lst.listen(1)
    # The ready file names the port (one of the system's choosing for 0;
    # 0 for a Unix socket), written whole before it appears.
    with open(report + ".ready.part", "w") as f:
        f.write(str(lst.getsockname()[1]) if port.isdigit() else "0")
    os.rename(report + ".ready.part", report + ".ready")
    s, _ = lst.accept()
    c = Conn(s)
    result = "ok"

    def say(text):
        with open(report, "a") as f:
            f.write(text + "\n")

    try:
        if scenario == "silent":
            import time
            time.sleep(10)
            return
        if scenario == "switch_loop":
            # An authentication method switch after every answer; bounded.
            c.write(handshake())
            c.read()
            for _ in range(1000):
                c.write(b"\xfe" + b"mysql_native_password\0" + NONCE2 + b"\0")
                c.read()
            return
        if scenario == "fast_loop":
            # caching_sha2_password's "fast auth done" again and again; bounded.
            c.write(handshake(b"caching_sha2_password"))
            c.read()
            c.write_many(b"\x01\x03", 10000)
            c.read()
            return
        if scenario == "protocol9":
            c.write(handshake(version=9))
            c.read()
            return
        if scenario == "initial_err":
            c.write(err(1040, None, b"Too many connections"))
            try:
                quit_packet = c.read()
                say("quit" if quit_packet == b"\x01" else "other")
            except EOFError:
                say("closed")
            return
        tls = scenario.startswith("tls_")
        if tls:
            scenario = scenario[4:]
        # "paced": the native start with a pause of PACE seconds before the
        # handshake packet, inside it and before the OK.
        paced = scenario == "paced"
        if paced:
            scenario = "native"

        def pause():
            if paced:
                import time
                time.sleep(PACE)
        plugin = {"sha2_fast": b"caching_sha2_password", "sha2_full": b"caching_sha2_password",
                  "sha256": b"sha256_password"}.get(scenario, b"mysql_native_password")
        server_caps = CAPS | (0x800 if tls else 0)
        if scenario == "eof_packets":
            # A server that still ends column definitions and rows with EOF
            # packets.
            server_caps &= ~0x1000000
        if paced:
            pause()
            packet = handshake(plugin, caps=server_caps)
            s.sendall(len(packet).to_bytes(3, "little") + b"\0" + packet[:5])
            pause()
            s.sendall(packet[5:])
            c.seq = 1
        else:
            c.write(handshake(plugin, caps=server_caps))
        first = c.read()
        if tls and len(first) == 32:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(keydir, "server.pem"), os.path.join(keydir, "server.key"))
            c.sock = ctx.wrap_socket(s, server_side=True)
            say("tls")
            first = c.read()
        caps, user, auth, db, sent_plugin = parse_response(first)
        say("user %s db %s plugin %s" % (user.decode(), db.decode(), sent_plugin.decode()))
        if scenario == "sha2_fast":
            if auth != sha2(NONCE):
                c.write(err(1045, b"28000", b"Access denied"))
                return
            c.write(b"\x01\x03")
            c.write(OK)
        elif scenario == "sha2_full":
            if auth != sha2(NONCE):
                c.write(err(1045, b"28000", b"Access denied"))
                return
            c.write(b"\x01\x04")
            p = c.read()
            if p == b"\x02":
                c.write(b"\x01" + public_pem)
                p = c.read()
            if p == b"\x01":
                say("quit")
                return
            say("cipher %d" % len(p))
            c.write(OK if decrypt_check(private, p, NONCE) else err(1045, b"28000", b"Access denied (rsa)"))
        elif scenario == "sha256":
            if auth == b"\x01":
                say("key asked")
                c.write(b"\x01" + public_pem)
                auth = c.read()
            if auth == b"\x01":
                say("quit")
                return
            say("cipher %d" % len(auth))
            c.write(OK if decrypt_check(private, auth, NONCE) else err(1045, b"28000", b"Access denied (rsa)"))
        elif scenario == "switch_sha2":
            c.write(b"\xfe" + b"caching_sha2_password\0" + NONCE2 + b"\0")
            p = c.read()
            if p != sha2(NONCE2):
                c.write(err(1045, b"28000", b"Access denied (switch)"))
                return
            c.write(b"\x01\x03")
            c.write(OK)
        elif scenario == "switch_clear":
            c.write(b"\xfe" + b"mysql_clear_password\0")
            try:
                p = c.read()
                say("clear sent" if PASSWORD in p else "other")
            except EOFError:
                say("closed")
            return
        else:
            if auth != native(NONCE):
                c.write(err(1045, b"28000", b"Access denied"))
                return
            pause()
            c.write(OK)
        # Commands.
        while True:
            try:
                p = c.read()
            except EOFError:
                return
            if p == b"\x01":
                say("quit")
                return
            if p[:1] == b"\x0e":
                c.write(OK)
                continue
            sql = p[1:]
            if scenario == "big_write":
                say("query %d seq %d" % (len(p), c.seq))
                c.write(OK)
            elif sql == b"BIG":
                # One row whose value needs two packets.
                c.write(lenenc(1))
                c.write(column(b"v", 251))
                value = b"x" * (16 * 1024 * 1024 + 2)
                c.write(lstr(value))
                c.write(EOF_OK)
            elif sql == b"LONG_CELL":
                # A row whose one cell claims 1 GiB in a packet of 20 bytes,
                # then a row that is whole; with EOF packets for a client
                # that does not take them deprecated (the long row, led by
                # 0xFE, would otherwise be the end of the rows).
                eof = b"\xfe\x00\x00\x02\x00"
                classic = not (caps & 0x1000000)
                c.write(lenenc(1))
                c.write(column(b"v"))
                if classic:
                    c.write(eof)
                c.write(b"\xfe" + (1 << 30).to_bytes(8, "little") + b"x" * 11)
                c.write(lstr(b"two"))
                c.write(eof if classic else EOF_OK)
            elif sql == b"INFILE":
                c.write(b"\xfbdata.csv")
                p = c.read()
                say("infile reply %d" % len(p))
                c.write(b"\x00\x01\x00" + (2).to_bytes(2, "little") + b"\0\0")
            elif sql == b"ERR_PLAIN":
                c.write(err(1105, None, b"plain message"))
            elif sql == b"ERR_ROWS":
                c.write(lenenc(1))
                c.write(column(b"v"))
                c.write(lstr(b"one"))
                c.write(err(1317, b"70100", b"Query execution was interrupted"))
            elif sql == b"HUGE":
                # A header announcing more than the client takes.
                c.sock.sendall(b"\xff\xff\xff\x01" + b"y" * 70000)
                c.sock.sendall(b"\xff\xff\xff\x02" + b"y" * 70000)
            elif sql == b"CLOSE":
                s.close()
                return
            elif sql == b"COLS":
                c.write(lenenc(100000))
            elif sql == b"ENDLESS_ROWS":
                # Rows without end (bounded here at 200 MB).
                c.write(lenenc(1))
                c.write(column(b"v"))
                c.write_many(lstr(b"r" * 1000), 200000)
                c.write(EOF_OK)
            elif sql == b"WIDE":
                # The most columns a result has, then rows of one byte each:
                # every row is 4,096 values.
                c.write(lenenc(4096))
                for i in range(4096):
                    c.write(column(b"c%d" % i))
                c.write_many(b"\xfb", 1000000)
                c.write(EOF_OK)
            elif sql == b"MORE":
                # OK packets that always announce one more result.
                c.write_many(b"\x00\x00\x00" + (0x0A).to_bytes(2, "little") + b"\0\0", 2000000)
                c.write(OK)
            elif sql == b"INFILES":
                # LOCAL INFILE requests without end: each empty answer is read.
                for _ in range(2000000):
                    c.write(b"\xfbdata.csv")
                    c.read()
            elif sql == b"SLOW":
                # A row, three seconds of silence (longer than the client's
                # PDO::ATTR_TIMEOUT), then the end of the result.
                import time
                c.write(lenenc(1))
                c.write(column(b"v"))
                c.write(lstr(b"one"))
                time.sleep(3)
                c.write(EOF_OK)
            else:
                c.write(OK)
    except (EOFError, ConnectionError, OSError) as e:
        result = "fail %s" % e
        say(result)


if __name__ == "__main__":
    main()

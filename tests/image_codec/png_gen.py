# Writes PNGs of every colour type, bit depth and interlace method with
# random samples and every filter type, and the pixel words each must decode
# to. Output: records (4-byte big-endian length, bytes): name, PNG, words.
import random, struct, sys, zlib

rng = random.Random(1234)
out = sys.stdout.buffer

def rec(b):
    out.write(struct.pack('>I', len(b)) + b)

def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc: return a
    return b if pb <= pc else c

def filt(f, row, prev, unit):
    o = bytearray()
    for i, x in enumerate(row):
        a = row[i - unit] if i >= unit else 0
        b = prev[i]
        c = prev[i - unit] if i >= unit else 0
        pred = [0, a, b, (a + b) // 2, paeth(a, b, c)][f]
        o.append((x - pred) & 255)
    return bytes([f]) + bytes(o)

def pack(samples, depth):
    if depth == 16: return b''.join(struct.pack('>H', s) for s in samples)
    if depth == 8: return bytes(samples)
    o, acc, n = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | s; n += depth
        if n == 8: o.append(acc); acc, n = 0, 0
    if n: o.append(acc << (8 - n))
    return bytes(o)

PASSES = [(0,0,8,8),(4,0,8,8),(0,4,4,8),(2,0,4,4),(0,2,2,4),(1,0,2,2),(0,1,1,2)]
CH = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
COMBOS = [(0, d) for d in (1, 2, 4, 8, 16)] + [(3, d) for d in (1, 2, 4, 8)] + \
         [(c, d) for c in (2, 4, 6) for d in (8, 16)]

def scale(s, d):
    return {1: 255, 2: 85, 4: 17, 8: 1}[d] * s if d != 16 else s >> 8

def make(ct, depth, w, h, interlace, trns):
    ch = CH[ct]
    maxv = (1 << depth) - 1
    px = [[tuple(rng.randint(0, maxv) for _ in range(ch)) for x in range(w)] for y in range(h)]
    chunks = []
    palette = []
    t = b''
    if ct == 3:
        n = max(1, (1 << depth) - 1)   # the top index lies past the palette
        palette = [tuple(rng.randint(0, 255) for _ in range(3)) for _ in range(n)]
        chunks.append(chunk(b'PLTE', bytes(v for p in palette for v in p)))
        if trns:
            t = bytes(rng.randint(0, 255) for _ in range(n // 2 + 1))
            chunks.append(chunk(b'tRNS', t))
    elif ct == 0 and trns:
        key = px[0][0][0]
        t = struct.pack('>H', key)
        chunks.append(chunk(b'tRNS', t))
    elif ct == 2 and trns:
        key = px[h // 2][w // 2]
        px[0][0] = key
        t = struct.pack('>HHH', *key)
        chunks.append(chunk(b'tRNS', t))
    unit = max(1, ch * depth // 8)
    raw = bytearray()
    passes = PASSES if interlace else [(0, 0, 1, 1)]
    for (x0, y0, dx, dy) in passes:
        cols = list(range(x0, w, dx)); rows = list(range(y0, h, dy))
        if not cols or not rows: continue
        prev = None
        for j, y in enumerate(rows):
            row = pack([s for x in cols for s in px[y][x]], depth)
            if prev is None: prev = bytes(len(row))
            raw += filt(rng.randint(0, 4), row, prev, unit)
            prev = row
    ihdr = struct.pack('>IIBBBBB', w, h, depth, ct, 0, 0, interlace)
    z = zlib.compress(bytes(raw), 9)
    idat = [chunk(b'IDAT', z[i:i + 7]) for i in range(0, len(z), 7)]
    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + b''.join(chunks) + b''.join(idat) + chunk(b'IEND', b'')
    words = []
    for y in range(h):
        for x in range(w):
            s = px[y][x]
            if ct == 0:
                g = scale(s[0], depth); a = 0 if (t and s[0] == struct.unpack('>H', t)[0]) else 255
                r = gg = b = g
            elif ct == 2:
                r, gg, b = (scale(v, depth) for v in s)
                a = 0 if (t and s == struct.unpack('>HHH', t)) else 255
            elif ct == 3:
                r, gg, b = palette[s[0]] if s[0] < len(palette) else (0, 0, 0)
                a = t[s[0]] if s[0] < len(t) else 255
            elif ct == 4:
                r = gg = b = scale(s[0], depth); a = scale(s[1], depth)
            else:
                r, gg, b, a = (scale(v, depth) for v in s)
            words.append((a << 24) | (r << 16) | (gg << 8) | b)
    return png, struct.pack('>%dI' % len(words), *words)

for ct, depth in COMBOS:
    for interlace in (0, 1):
        for (w, h) in ((13, 7), (9, 9), (1, 1), (3, 17)):
            for trns in ((False, True) if ct in (0, 2, 3) else (False,)):
                png, words = make(ct, depth, w, h, interlace, trns)
                rec(('type %d depth %d interlace %d %dx%d trns %d' % (ct, depth, interlace, w, h, trns)).encode())
                rec(png)
                rec(words)

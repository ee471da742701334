# Reads an 8-bit RGBA PNG: checks every chunk CRC and the zlib stream,
# undoes the filters and prints the width, height and RGBA bytes in hex.
import struct, sys, zlib

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc: return a
    return b if pb <= pc else c

data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, types = 8, b'', []
while pos < len(data):
    n, t = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    crc, = struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])
    assert crc == zlib.crc32(t + body) & 0xffffffff, 'bad crc'
    types.append(t.decode())
    if t == b'IHDR': w, h, depth, ct, comp, flt, il = struct.unpack('>IIBBBBB', body)
    if t == b'IDAT': idat += body
    pos += 12 + n
assert types == ['IHDR', 'IDAT', 'IEND'], types
assert (depth, ct, comp, flt, il) == (8, 6, 0, 0, 0)
raw = zlib.decompress(idat)
stride = 4 * w
assert len(raw) == h * (stride + 1)
prev, pix = bytearray(stride), bytearray()
for y in range(h):
    f = raw[y * (stride + 1)]
    row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = row[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        row[i] = (row[i] + [0, a, b, (a + b) // 2, paeth(a, b, c)][f]) & 255
    pix += row
    prev = row
print(w, h, pix.hex())

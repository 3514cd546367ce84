#!/usr/bin/env python3
"""Writes the seed inputs of the FEC, KCP and KCP-over-FEC delivery modes into corpus/.

Each seed is what fuzz_transport_receive reads: a mode byte (bits 1-2: 1 FEC, 2 KCP, 3 KCP over
FEC; bit 0 clear: datagrams), then datagrams, each behind its 16-bit little-endian length. The
datagrams come from the access point of the fuzzer's connection (server 10.8.0.1, client 10.8.0.2,
token 11 22 33 44), so the seeds reach the FEC groups and the KCP stream rather than stopping at
the packet checks. Run it again after changing a seed; the files it writes are committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

SERVER_IP = bytes([10, 8, 0, 1])
CLIENT_IP = bytes([10, 8, 0, 2])
TOKEN = bytes([0x11, 0x22, 0x33, 0x44])
TYPE_PAYLOAD = 2
MODE_FEC, MODE_KCP, MODE_KCP_FEC = 1 << 1, 2 << 1, 3 << 1
KCP_CONV = 0x0A080002  # the client's address, as the connection makes its control block
KCP_PUSH, KCP_ACK, KCP_WASK, KCP_WINS = 81, 82, 83, 84

# --- GF(2^8) with 0x11D and the Reed-Solomon repair symbols at the points 0, 1, alpha, alpha^2...
EXP = [0] * 512
LOG = [0] * 256
x = 1
for i in range(255):
    EXP[i] = x
    LOG[x] = i
    x <<= 1
    if x & 0x100:
        x ^= 0x11D
for i in range(255, 512):
    EXP[i] = EXP[i - 255]


def gf_mul(a, b):
    return 0 if a == 0 or b == 0 else EXP[LOG[a] + LOG[b]]


def gf_div(a, b):
    return 0 if a == 0 else EXP[LOG[a] - LOG[b] + 255]


def point(r):
    return 0 if r == 0 else EXP[r - 1]


def repair_row(k, r):
    """Coefficients of repair symbol r: the Lagrange basis at x_r over the points x_0..x_(k-1)."""
    row = []
    for i in range(k):
        c = 1
        for j in range(k):
            if j != i:
                c = gf_mul(c, gf_div(point(r) ^ point(j), point(i) ^ point(j)))
        row.append(c)
    return row


# The generator rows the vectors file lists, so a wrong field or point set cannot slip in here.
assert repair_row(3, 3) == [0x0F, 0x08, 0x06] and repair_row(3, 4) == [0x2D, 0x30, 0x1C]
assert repair_row(4, 4) == [0x77, 0x40, 0x38, 0x0E] and repair_row(4, 5) == [0xC7, 0xA7, 0x0D, 0x6C]


def fec_symbols(group, k, n, data):
    """The n symbol payloads of one group: [group u32][k][n][index][size u16][data length u16][symbol]."""
    size = max(32, ((len(data) // k) & ~3) + 4)
    assert k * size >= len(data)
    padded = data.ljust(k * size, b"\0")
    source = [padded[i * size:(i + 1) * size] for i in range(k)]
    symbols = list(source)
    for r in range(k, n):
        row = repair_row(k, r)
        out = bytearray(size)
        for c, s in zip(row, source):
            for t in range(size):
                out[t] ^= gf_mul(c, s[t])
        symbols.append(bytes(out))
    header = lambda i: struct.pack(">IBBBHH", group, k, n, i, size, len(data))
    return [header(i) + symbols[i] for i in range(n)]


def items(*parts):
    """Group data: each part behind its 16-bit big-endian length."""
    return b"".join(struct.pack(">H", len(p)) + p for p in parts)


def ipv4_ping(seq, extra=0):
    """An echo reply from the server to the client (checksums are not checked on this path)."""
    icmp = struct.pack(">BBHHH", 0, 0, 0, 0x4A71, seq) + bytes(range(extra))
    total = 20 + len(icmp)
    return struct.pack(">BBHHHBBH", 0x45, 0, total, seq, 0x4000, 64, 1, 0) + SERVER_IP + CLIENT_IP + icmp


def frame(packet):
    """A frame of the KCP stream: magic, 16-bit big-endian length, the packet."""
    return b"Jq" + struct.pack(">H", len(packet)) + packet


def kcp_segment(cmd, sn, una, data=b"", conv=KCP_CONV, frg=0, wnd=2048, ts=0):
    return struct.pack("<IBBHIIII", conv, cmd, frg, wnd, ts, sn, una, len(data)) + data


def datagram(payload, token=TOKEN, kind=TYPE_PAYLOAD):
    inner = token + bytes([kind << 4, 0]) + struct.pack(">H", len(payload)) + payload
    total = 8 + len(inner)
    return b"Jq" + struct.pack("<H", total) + SERVER_IP + inner


def seed(mode, *datagrams):
    return bytes([mode]) + b"".join(struct.pack("<H", len(d)) + d for d in datagrams)


def write(name, data):
    with open(os.path.join(CORPUS, name), "wb") as f:
        f.write(data)


def main():
    # FEC: a 3-of-5 group rebuilt from symbols 0, 3 and 4; then a 2-of-3 group in order with a
    # duplicate and a symbol after decoding.
    g1 = fec_symbols(7, 3, 5, items(ipv4_ping(1), ipv4_ping(2, 40)))
    g2 = fec_symbols(8, 2, 3, items(ipv4_ping(3, 8)))
    write("fec-group-from-repairs", seed(MODE_FEC, *(datagram(g1[i]) for i in (0, 3, 4))))
    write("fec-group-duplicate-and-late", seed(MODE_FEC, *(datagram(g2[i]) for i in (0, 0, 1, 2))))

    # FEC: damaged symbols (short header, size past the packet, index past n, k beyond the limit,
    # a symbol unlike its group), then a group 128 numbers later that frees the first.
    good = fec_symbols(300, 2, 4, items(ipv4_ping(4)))
    short = good[0][:9]
    too_long = good[0][:7] + struct.pack(">H", 4000) + good[0][9:]
    bad_index = good[1][:6] + bytes([9]) + good[1][7:]
    too_many = fec_symbols(301, 21, 25, items(ipv4_ping(5)))[0]
    unlike = good[2][:4] + bytes([3]) + good[2][5:]
    later = fec_symbols(300 + 128, 2, 3, items(ipv4_ping(6)))
    write("fec-damaged-and-stale", seed(MODE_FEC, *(datagram(d) for d in
          (short, too_long, bad_index, too_many, good[0], unlike, later[0], later[2]))))

    # KCP: one and a half frames in the first segment, the rest in the second, which arrives first;
    # a duplicate, an acknowledgement, a window ask and a window tell.
    stream = frame(ipv4_ping(10)) + frame(ipv4_ping(11, 60))
    cut = len(frame(ipv4_ping(10))) + 20
    s0 = kcp_segment(KCP_PUSH, 0, 0, stream[:cut])
    s1 = kcp_segment(KCP_PUSH, 1, 0, stream[cut:])
    write("kcp-stream-reordered", seed(MODE_KCP, *(datagram(d) for d in (
        s1, s0, s0, kcp_segment(KCP_ACK, 0, 0), kcp_segment(KCP_WASK, 0, 0), kcp_segment(KCP_WINS, 0, 0)))))

    # KCP: two segments in one datagram, a stream out of sync before a frame, a foreign
    # conversation and a segment cut short.
    both = kcp_segment(KCP_PUSH, 0, 0, b"xxJq\0" + frame(ipv4_ping(12))) + kcp_segment(KCP_PUSH, 1, 0, frame(ipv4_ping(13)))
    write("kcp-stream-out-of-sync", seed(MODE_KCP, *(datagram(d) for d in (
        both, kcp_segment(KCP_PUSH, 2, 0, frame(ipv4_ping(14)), conv=0x12345678),
        kcp_segment(KCP_PUSH, 2, 0, frame(ipv4_ping(15)))[:40]))))

    # KCP over FEC: a group of two segments rebuilt from a source and a repair, then a group whose
    # items are an acknowledgement and a truncated segment.
    segs = items(kcp_segment(KCP_PUSH, 0, 0, frame(ipv4_ping(20))), kcp_segment(KCP_PUSH, 1, 0, frame(ipv4_ping(21, 16))))
    g3 = fec_symbols(40, 2, 3, segs)
    g4 = fec_symbols(41, 1, 2, items(kcp_segment(KCP_ACK, 0, 1), kcp_segment(KCP_PUSH, 2, 0, frame(ipv4_ping(22)))[:30]))
    write("kcp-fec-groups", seed(MODE_KCP_FEC, *(datagram(d) for d in (g3[2], g3[0], g4[1]))))


if __name__ == "__main__":
    main()

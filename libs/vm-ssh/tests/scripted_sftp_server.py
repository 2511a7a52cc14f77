#!/usr/bin/python3
# An SFTP version 3 server for downloads whose files behave as their paths say, run as
# sshd's "sftp" subsystem. It answers OPEN, FSTAT, READ and CLOSE, advertises a read
# length of 32768 bytes, and answers each batch of READs that arrive together in
# reverse order, so a client must place replies by their request ids. Byte i of every
# file is (i * 131 + (i >> 8)) & 255.
#
#   /bytes/N        N bytes, each READ answered in full
#   /short/N        N bytes, each READ answered with a third of what it asked (at least 1)
#   /shrunk/N/M     FSTAT says N bytes; end of file comes at M (a file cut short)
#   /fail/N/K       N bytes; a READ at offset K or later is refused with "injected failure"
#   /stall/N/K      N bytes; a READ at offset K or later is never answered
#   /hollow/N       N bytes stated, every READ answered with no data (not end of file)
import os
import select
import struct
import sys

READ_LENGTH = 32768


def content(offset, size):
    return bytes(((i * 131 + (i >> 8)) & 255) for i in range(offset, offset + size))


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


def text(b):
    return u32(len(b)) + b


def packet(kind, body):
    return u32(len(body) + 1) + bytes([kind]) + body


def status(rid, code, message):
    return packet(101, u32(rid) + u32(code) + text(message.encode()) + text(b""))


class Reader:
    def __init__(self, body):
        self.body, self.at = body, 0

    def u32(self):
        self.at += 4
        return struct.unpack(">I", self.body[self.at - 4:self.at])[0]

    def u64(self):
        self.at += 8
        return struct.unpack(">Q", self.body[self.at - 8:self.at])[0]

    def str(self):
        n = self.u32()
        self.at += n
        return self.body[self.at - n:self.at]


def parse(path):
    parts = path.decode().strip("/").split("/")
    kind, numbers = parts[0], [int(p) for p in parts[1:]]
    if kind in ("bytes", "short", "hollow") and len(numbers) == 1:
        return {"kind": kind, "stated": numbers[0], "size": numbers[0]}
    if kind == "shrunk" and len(numbers) == 2:
        return {"kind": kind, "stated": numbers[0], "size": numbers[1]}
    if kind == "fail" and len(numbers) == 2:
        return {"kind": kind, "stated": numbers[0], "size": numbers[0], "fail_at": numbers[1]}
    if kind == "stall" and len(numbers) == 2:
        return {"kind": kind, "stated": numbers[0], "size": numbers[0], "stall_at": numbers[1]}
    return None


def answer(kind, body, handles, out, reads):
    r = Reader(body)
    if kind == 1:  # INIT
        out.append(packet(2, u32(3) + text(b"limits@openssh.com") + text(b"1")))
        return
    rid = r.u32()
    if kind == 200:  # EXTENDED
        if r.str() == b"limits@openssh.com":
            out.append(packet(201, u32(rid) + u64(READ_LENGTH + 1024) + u64(READ_LENGTH) + u64(READ_LENGTH) + u64(64)))
        else:
            out.append(status(rid, 8, "unsupported"))
    elif kind == 3:  # OPEN
        spec = parse(r.str())
        if spec is None:
            out.append(status(rid, 2, "no such file"))
            return
        handle = str(len(handles)).encode()
        handles[handle] = spec
        out.append(packet(102, u32(rid) + text(handle)))
    elif kind == 8:  # FSTAT
        spec = handles.get(r.str())
        out.append(packet(105, u32(rid) + u32(1) + u64(spec["stated"])))
    elif kind == 4:  # CLOSE
        handles.pop(r.str(), None)
        out.append(status(rid, 0, "ok"))
    elif kind == 5:  # READ
        spec = handles[r.str()]
        offset, length = r.u64(), r.u32()
        length = min(length, READ_LENGTH)
        if "stall_at" in spec and offset >= spec["stall_at"]:
            pass
        elif "fail_at" in spec and offset >= spec["fail_at"]:
            reads.append(status(rid, 4, "injected failure"))
        elif offset >= spec["size"]:
            reads.append(status(rid, 1, "end of file"))
        else:
            n = min(length, spec["size"] - offset)
            if spec["kind"] == "short":
                n = min(n, max(1, length // 3))
            if spec["kind"] == "hollow":
                n = 0
            reads.append(packet(103, u32(rid) + text(content(offset, n))))
    else:
        out.append(status(rid, 8, "unsupported"))


def main():
    handles, pending = {}, b""
    while True:
        chunk = os.read(0, 1 << 16)
        if not chunk:
            return
        pending += chunk
        while select.select([0], [], [], 0)[0]:
            more = os.read(0, 1 << 16)
            if not more:
                break
            pending += more
        out, reads = [], []
        while len(pending) >= 4:
            length = struct.unpack(">I", pending[:4])[0]
            if len(pending) < 4 + length:
                break
            body, pending = pending[4:4 + length], pending[4 + length:]
            answer(body[0], body[1:], handles, out, reads)
        reads.reverse()
        sys.stdout.buffer.write(b"".join(out + reads))
        sys.stdout.buffer.flush()


main()

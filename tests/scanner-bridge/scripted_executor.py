#!/usr/bin/python3
"""An executor that misbehaves on purpose, for what vodo-app never does.

Started by the backend as a launcher; serves one device "script:0" and misbehaves as the
environment variable VODO_TEST_SCENARIO says (the backend passes its environment on).
"""
import fcntl
import mmap
import os
import socket
import struct
import sys
import time

SCENARIO = os.environ.get("VODO_TEST_SCENARIO", "")
# "stream": every scan is these bytes, at most 10 a read; the scan requests are written one a
# line ("name max-length") to the file that VODO_TEST_RECORD names.
STREAM = b"a" * 10 + b"b" * 10 + b"c" * 10 + b"d" * 10
SCAN_REQUESTS = ("vodo_start", "vodo_read", "vodo_cancel", "vodo_control_option",
                 "vodo_set_io_mode", "vodo_get_parameters")
# Scenarios that take the open's offer of read slots: "slotstream" is "stream" served in slots
# (the record adds each read's slot); "slotwrong" names the next slot in its replies, "slotlong"
# claims more bytes than a slot holds, "slotunsealed" passes memory that could shrink.
SLOT_SCENARIOS = ("slotstream", "slotwrong", "slotlong", "slotunsealed")


def qstring(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def encode(message):
    body = struct.pack(">I", len(message))
    for k in sorted(message, reverse=True):
        v = message[k]
        body += qstring(k)
        if isinstance(v, bool) or isinstance(v, int) and not isinstance(v, Handle):
            body += struct.pack(">IBi", 2, 0, v)
        elif isinstance(v, Handle):
            body += struct.pack(">IBQ", 5, 0, int(v))
        elif isinstance(v, str):
            body += struct.pack(">IB", 10, 0) + qstring(v)
        elif isinstance(v, list):
            body += struct.pack(">IBI", 11, 0, len(v)) + b"".join(qstring(s) for s in v)
        else:
            body += struct.pack(">IBI", 12, 0, len(v)) + v
    return struct.pack(">q", len(body)) + body


class Handle(int):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        n = self.u32()
        return "" if n == 0xFFFFFFFF else self.take(n).decode("utf-16-be")

    def value(self):
        kind, _ = struct.unpack(">IB", self.take(5))
        if kind in (2, 3):
            return struct.unpack(">i", self.take(4))[0]
        if kind in (4, 5, 6):
            return struct.unpack(">Q", self.take(8))[0]
        if kind == 1:
            return self.take(1)[0]
        if kind == 10:
            return self.string()
        if kind == 11:
            return [self.string() for _ in range(self.u32())]
        if kind == 12:
            n = self.u32()
            return b"" if n == 0xFFFFFFFF else self.take(n)
        return None

    def message(self):
        return {self.string(): self.value() for _ in range(self.u32())}


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            sys.exit(0)
        data += chunk
    return data


OPTIONS = ["1|$|4|$|OPTION_NUMBER", "1|$|4|$|int-opt", "3|$|8|$|str-opt", "1|$|4|$|words"]


def record(request):
    with open(os.environ["VODO_TEST_RECORD"], "a") as out:
        line = "%s %s %s" % (request.get("B_FUNC_NAME"), request.get("B_READ_MAX_LENGTH", ""),
                             request.get("B_READ_SLOT", ""))
        out.write(line.strip() + "\n")


def open_slots(request, state):
    """Memory for the offered slots, and the open's reply that accepts them."""
    count, size = request["B_READ_SLOTS"], request["B_READ_SLOT_BYTES"]
    fd = os.memfd_create("slots", os.MFD_ALLOW_SEALING)
    os.ftruncate(fd, count * size)
    if SCENARIO != "slotunsealed":
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW)
    state["slots"] = (mmap.mmap(fd, count * size), count, size)
    state["pass"] = fd
    return {"B_FUNC_NAME": "vodo_open", "B_SANE_STATUS": 0, "B_DEVICE_HANDLE": Handle(7),
            "B_OPTION_LIST": OPTIONS, "B_READ_SLOTS": count, "B_READ_SLOT_BYTES": size}


def read_reply(request, state, chunk, status):
    """A read's reply: its bytes in the slot the request names, or in the reply."""
    if "B_READ_SLOT" not in request:
        return {"B_FUNC_NAME": "vodo_read", "B_SANE_STATUS": status, "B_READ_LENGTH": len(chunk),
                "B_READ_DATA": chunk}
    memory, count, size = state["slots"]
    slot = request["B_READ_SLOT"]
    memory[slot * size:slot * size + len(chunk)] = chunk
    length = 1 << 30 if SCENARIO == "slotlong" else len(chunk)
    named = (slot + 1) % count if SCENARIO == "slotwrong" else slot
    return {"B_FUNC_NAME": "vodo_read", "B_SANE_STATUS": status, "B_READ_LENGTH": length,
            "B_READ_SLOT": named}


def reply(request, state):
    name = request.get("B_FUNC_NAME")
    if name == "vodo_open" and SCENARIO in SLOT_SCENARIOS:
        return open_slots(request, state)
    if SCENARIO in ("stream", "slotstream") and name in SCAN_REQUESTS:
        record(request)
        if name == "vodo_start":
            state["at"] = 0
        if name == "vodo_read":
            at = state.get("at", 0)
            chunk = STREAM[at:at + min(request["B_READ_MAX_LENGTH"], 10)]
            state["at"] = at + len(chunk)
            return read_reply(request, state, chunk, 0 if chunk else 5)
    if name == "vodo_get_devices":
        return {"B_FUNC_NAME": name, "B_SANE_STATUS": 0,
                "B_DEVICE_LIST": ["script:0|$|Script|$|Fault|$|virtual device"]}
    if name == "vodo_open":
        return {"B_FUNC_NAME": name, "B_SANE_STATUS": 0, "B_DEVICE_HANDLE": Handle(7),
                "B_OPTION_LIST": OPTIONS}
    if name == "vodo_get_option_descriptor":
        option = request["B_CONTROL_OPTION"]
        kind, size, oname = OPTIONS[option].split("|$|")
        r = {"B_FUNC_NAME": name, "B_GET_OPTION_DESCRIPTOR_NAME": oname,
             "B_GET_OPTION_DESCRIPTOR_TITLE": oname, "B_GET_OPTION_DESCRIPTOR_DESC": "",
             "B_GET_OPTION_DESCRIPTOR_TYPE": int(kind), "B_GET_OPTION_DESCRIPTOR_UNIT": 0,
             "B_GET_OPTION_DESCRIPTOR_SIZE": int(size), "B_GET_OPTION_DESCRIPTOR_CAP": 5,
             "B_GET_OPTION_DESCRIPTOR_CONSTRAINT_TYPE": 0}
        if oname == "words":
            r["B_GET_OPTION_DESCRIPTOR_CONSTRAINT_TYPE"] = 2
            r["B_GET_OPTION_DESCRIPTOR_WORD_LIST"] = (
                ["99", "75", "150"] if SCENARIO == "wordlie" else ["3", "75", "150", "300"])
        return r
    if name == "vodo_control_option":
        option = request["B_CONTROL_OPTION"]
        if option == 2:
            value = b"x" * 64 if SCENARIO == "longvalue" else b"abc" + b"\0" * 5
            return {"B_FUNC_NAME": name, "B_SANE_STATUS": 0, "B_CONTROL_VALUE": value,
                    "B_CONTROL_INFO": 0}
        if option == 1:
            state["int-gets"] = state.get("int-gets", 0) + 1
            if SCENARIO == "late" and state["int-gets"] == 1:
                time.sleep(1.5)
            if SCENARIO == "wrongname":
                name = "vodo_read"
            if SCENARIO == "error":
                return {"B_ERROR": "scripted failure"}
        return {"B_FUNC_NAME": name, "B_SANE_STATUS": 0,
                "B_CONTROL_VALUE": struct.pack("<i", 42), "B_CONTROL_INFO": 0}
    if name in ("vodo_start", "vodo_set_io_mode"):
        return {"B_FUNC_NAME": name, "B_SANE_STATUS": 0}
    if name == "vodo_get_parameters":
        return {"B_FUNC_NAME": name, "B_SANE_STATUS": 0, "B_PARAMETERS_FORMAT": 0,
                "B_PARAMETERS_LAST_FRAME": 1, "B_PARAMETERS_BYTES_PER_LINE": 10,
                "B_PARAMETERS_PIXELS_PER_LINE": 10, "B_PARAMETERS_LINES": 1,
                "B_PARAMETERS_DEPTH": 8}
    if name == "vodo_read":
        if SCENARIO == "die":
            os._exit(0)
        if SCENARIO == "hugelength":
            return b"\x00\x00\x01\x00\x00\x00\x00\x00"
        if SCENARIO == "readlong":
            return {"B_FUNC_NAME": name, "B_SANE_STATUS": 0, "B_READ_LENGTH": 100000,
                    "B_READ_DATA": b"r" * 100000}
        if state.get("read"):
            return read_reply(request, state, b"", 5)
        state["read"] = True
        return read_reply(request, state, b"r" * min(request["B_READ_MAX_LENGTH"], 10), 0)
    if name == "vodo_cancel":
        return {"B_FUNC_NAME": name}
    if name == "vodo_exit":
        sys.exit(0)
    return None


def main():
    args = dict(a[1:].split("=", 1) for a in sys.argv[1:] if a.startswith("-") and "=" in a)
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect("/home/%s/.vodo/%s" % (args["User"], args["Timestamp"]))
    state = {}
    while True:
        length = struct.unpack(">q", read_exact(conn, 8))[0]
        request = Reader(read_exact(conn, length)).message()
        r = reply(request, state)
        if r is None:
            continue
        frame = r if isinstance(r, bytes) else encode(r)
        if "pass" in state:
            socket.send_fds(conn, [frame[:1]], [state.pop("pass")])
            frame = frame[1:]
        conn.sendall(frame)


main()

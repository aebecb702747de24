#!/usr/bin/env python3
"""Writes bridge frames with struct alone, as an independent check of the encoder's bytes.

Each output line is a case name and the frame in hex. A frame is an 8-byte big-endian body
length, then a QDataStream map (version 17): entry count, then key and value, last key first.
"""
import struct


def qstring(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def variant(type_id, payload):
    return struct.pack(">IB", type_id, 0) + payload


def int_value(v):
    return variant(2, struct.pack(">i", v))


def ulonglong_value(v):
    return variant(5, struct.pack(">Q", v))


def string_value(text):
    return variant(10, qstring(text))


def string_list_value(items):
    return variant(11, struct.pack(">I", len(items)) + b"".join(qstring(s) for s in items))


def bytes_value(data):
    return variant(12, struct.pack(">I", len(data)) + data)


def frame(entries):
    body = struct.pack(">I", len(entries))
    for k in sorted(entries, reverse=True):
        body += qstring(k) + entries[k]
    return struct.pack(">q", len(body)) + body


CASES = {
    "empty": {},
    "exit": {"B_FUNC_NAME": string_value("vodo_exit")},
    "int": {"B_SANE_STATUS": int_value(-7)},
    "handle": {"B_DEVICE_HANDLE": ulonglong_value(0x123456789ABCDEF0)},
    "string": {"B_DEVICE_NAME": string_value("test:0 \u00fc\u4e2d")},
    "string_list": {"B_DEVICE_LIST": string_list_value(["test:0|$|Noname|$|frontend-tester|$|virtual device", ""])},
    "empty_list": {"B_OPTION_LIST": string_list_value([])},
    "bytes": {"B_READ_DATA": bytes_value(b"\x00\x01\xfe\xff")},
    "empty_bytes": {"B_READ_DATA": bytes_value(b"")},
    "read_reply": {
        "B_FUNC_NAME": string_value("vodo_read"),
        "B_SANE_STATUS": int_value(0),
        "B_READ_LENGTH": int_value(4),
        "B_READ_DATA": bytes_value(b"abcd"),
    },
}

for name, entries in CASES.items():
    print(name, frame(entries).hex())

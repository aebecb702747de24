#!/usr/bin/python3
# Stand-in for the environment's systemctl wrapper: no service manager runs in an environment,
# so every call is deferred to the host: one line "systemctl ARGS..." appended, in one write, to
# the deferred-service script that the install or removal job runs afterwards. Always exits 0.
import os
import sys

SCRIPT = "/etc/velm/systemctl_commands.sh"

args = sys.argv[1:]
if any("\n" in a or "\r" in a for a in args):
    # One call is one line: such a call has no line of its own.
    print("velm-systemctl: a line break in an argument; not deferred", file=sys.stderr)
    sys.exit(0)
line = " ".join(["systemctl"] + args) + "\n"
try:
    fd = os.open(SCRIPT, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o744)
    try:
        os.write(fd, line.encode("utf-8", "surrogateescape"))
    finally:
        os.close(fd)
except OSError as e:
    print(f"velm-systemctl: {SCRIPT}: {e.strerror}", file=sys.stderr)
sys.exit(0)

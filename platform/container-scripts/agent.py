#!/usr/bin/python3
# Stand-in for the in-environment install agent: installs one .deb with the environment's dpkg.
# Maintainer scripts find the systemctl wrapper first on their PATH, so their service commands
# are deferred to the host. Unmet dependencies are written, one text each, as a JSON array to
# the error file, and the agent exits 1; any other failure exits non-zero without that file.
import json
import os
import re
import subprocess
import sys
import tempfile

ERROR_FILE = "/etc/velm/error-message"
HOST_LIST = "/etc/velm/host-browser-list"
SYSTEMCTL_WRAPPER = "/usr/bin/velm-systemctl.py"
UNMET = re.compile(r"depends on (.+?); however:")


def host_applications():
    try:
        with open(HOST_LIST, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return []


def write_errors(texts):
    tmp = ERROR_FILE + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(texts, f, ensure_ascii=False)
    os.replace(tmp, ERROR_FILE)


def main(argv):
    if len(argv) != 2:
        print("usage: agent.py DEB", file=sys.stderr)
        return 2
    print(f"Host applications: {len(host_applications())}", flush=True)
    env = dict(os.environ)
    unmet = []
    with tempfile.TemporaryDirectory(prefix="velm-agent-") as bindir:
        if os.path.exists(SYSTEMCTL_WRAPPER):
            os.symlink(SYSTEMCTL_WRAPPER, os.path.join(bindir, "systemctl"))
            env["PATH"] = bindir + ":" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        proc = subprocess.Popen(["dpkg", "-i", argv[1]], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, errors="replace")
        for line in proc.stdout:
            sys.stdout.write(line)
            sys.stdout.flush()
            unmet += UNMET.findall(line)
        status = proc.wait()
    if status == 0:
        print("Dependencies resolved")
        print("Installation succeeded")
        return 0
    if unmet:
        write_errors(unmet)
        return 1
    return status if status > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

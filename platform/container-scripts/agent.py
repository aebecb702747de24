#!/usr/bin/python3
# Stand-in for the in-environment install agent: installs one .deb with the environment's dpkg.
# Maintainer scripts find the systemctl wrapper first on their PATH, so their service commands
# are deferred to the host. Unmet dependencies are written, one text each, as a JSON array to
# the error file, and the agent exits 1; any other failure exits non-zero without that file.
#
# It runs once per installed package, so it keeps to what the interpreter has loaded at start
# (os, sys), as old environments' interpreters have it: json only when there is a file to read
# or write, no subprocess or tempfile.
import os
import sys

ERROR_FILE = "/etc/velm/error-message"
HOST_LIST = "/etc/velm/host-browser-list"
SYSTEMCTL_WRAPPER = "/usr/bin/velm-systemctl.py"
BIN_DIR = "/var/lib/velm-agent/bin"
UNMET_START = "depends on "
UNMET_END = "; however:"


def host_applications():
    try:
        f = open(HOST_LIST, encoding="utf-8")
    except FileNotFoundError:
        return []
    import json

    with f:
        return json.load(f)


def write_errors(texts):
    import json

    tmp = ERROR_FILE + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(texts, f, ensure_ascii=False)
    os.replace(tmp, ERROR_FILE)


def unmet_in(line):
    """What a dpkg line names after "depends on " and before the next "; however:"."""
    found = []
    at = 0
    while True:
        start = line.find(UNMET_START, at)
        if start < 0:
            return found
        start += len(UNMET_START)
        end = line.find(UNMET_END, start + 1)
        if end < 0:
            return found
        found.append(line[start:end])
        at = end + len(UNMET_END)


def wrapper_bin_dir():
    """The environment's own directory that puts the systemctl wrapper first on PATH. It lies
    inside the environment, not in the host's /tmp, and stays for the next run: an agent that is
    killed (its front end gone, its container torn down) leaves nothing behind."""
    os.makedirs(BIN_DIR, 0o700, exist_ok=True)
    st = os.lstat(BIN_DIR)
    if not (st.st_mode & 0o170000 == 0o040000 and st.st_uid == 0):
        raise NotADirectoryError(f"{BIN_DIR} is not root's own directory")
    link = os.path.join(BIN_DIR, "systemctl")
    try:
        if os.readlink(link) == SYSTEMCTL_WRAPPER:
            return BIN_DIR
        os.unlink(link)
    except FileNotFoundError:
        pass
    except OSError:
        os.unlink(link)
    os.symlink(SYSTEMCTL_WRAPPER, link)
    return BIN_DIR


def run_dpkg(deb, env):
    """dpkg -i DEB, its output (both streams) passed on line by line; the exit status and the
    unmet dependencies it named."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(write_end, 1)
            os.dup2(write_end, 2)
            os.close(read_end)
            os.close(write_end)
            os.execvpe("dpkg", ["dpkg", "-i", deb], env)
        finally:
            os._exit(127)
    os.close(write_end)
    unmet = []
    out = sys.stdout.buffer
    with open(read_end, "rb") as lines:
        for line in lines:
            out.write(line)
            out.flush()
            if b"depends on" in line:
                unmet += unmet_in(line.decode("utf-8", "replace"))
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status), unmet
    return os.WEXITSTATUS(status), unmet


def hung_up(signum, frame):
    # As the first process of its container the agent would ignore a hangup it has no handler
    # for: its front end is gone, so it stops.
    raise SystemExit(128 + signum)


def main(argv):
    if len(argv) != 2:
        print("usage: agent.py DEB", file=sys.stderr)
        return 2
    import signal

    signal.signal(signal.SIGHUP, hung_up)
    signal.signal(signal.SIGTERM, hung_up)
    print(f"Host applications: {len(host_applications())}", flush=True)
    env = dict(os.environ)
    if os.path.exists(SYSTEMCTL_WRAPPER):
        bindir = wrapper_bin_dir()
        env["PATH"] = bindir + ":" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    status, unmet = run_dpkg(argv[1], env)
    if status == 0:
        print("Installation succeeded")
        print("Dependencies resolved")
        return 0
    if unmet:
        write_errors(unmet)
        return 1
    return status if status > 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

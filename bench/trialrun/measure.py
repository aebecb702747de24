# Runs inside the sandbox: prepares "shadow", then alternates velm trial and the raw crun run,
# each timed from start to end, and prints the medians as one row.
import json
import os
import pty
import shutil
import statistics
import subprocess
import time
import uuid

ROUNDS = 10
velm = "/usr/bin/velm"
apps = "/opt/velm-applications"
merge = apps + "/shadow/merge"
keep = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../common/keep-crun-configs")


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL)


def on_terminal(argv):
    """Runs argv with a new pseudo-terminal as its standard streams, reading it to the end, as
    velm's streamed runner does; returns the exit status and the seconds it took."""
    start = time.perf_counter()
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    while True:
        try:
            if not os.read(master, 1024):
                break
        except OSError:
            break
    os.close(master)
    status = proc.wait()
    return status, time.perf_counter() - start


def timed(argv):
    start = time.perf_counter()
    status = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    return status, time.perf_counter() - start


def prepare():
    os.makedirs(apps + "/config", exist_ok=True)
    with open(apps + "/config/release.json", "w") as f:
        json.dump({"shadow": apps + "/velm-shadow"}, f)
    # apt knows the installed packages only: the run is short, so any overhead shows.
    sh("rm -rf /var/lib/apt/lists/* /var/cache/apt/*.bin /etc/apt/sources.list.d/*")
    os.makedirs("/etc/velm", exist_ok=True)
    with open("/etc/velm/velm.json", "w") as f:
        json.dump({"container": "crun"}, f)
    stage = "/srv/velm-bench/pkg"
    os.makedirs(stage + "/DEBIAN")
    with open(stage + "/DEBIAN/control", "w") as f:
        f.write("Package: velm-bench-ok\nVersion: 1.0\nArchitecture: all\n"
                "Maintainer: velm bench <bench@velm.invalid>\nDepends: dpkg\n"
                "Description: velm benchmark fixture\n")
    deb = "/srv/velm-bench/ok.deb"
    sh(f"dpkg-deb --root-owner-group --build {stage} {deb}")
    # The first trial assembles the environment; its run's configuration is kept for crun.
    kept = "/run/velm-bench-trial-configs"
    status, _ = timed([keep, kept, velm, "trial", "shadow", deb])
    assert status == 0, status
    with open(os.path.join(kept, sorted(os.listdir(kept))[-1])) as f:
        config = json.load(f)
    config["process"]["args"] = ["/bin/bash", "-c", "apt install --dry-run /tmp/velm-bench.deb"]
    config["root"]["path"] = merge
    os.makedirs("/srv/velm-bench/raw")
    with open("/srv/velm-bench/raw/config.json", "w") as f:
        json.dump(config, f, indent=4)
    shutil.copy(deb, "/tmp/velm-bench.deb")
    return deb


def main():
    deb = prepare()
    velm_times, raw_times = [], []
    for _ in range(ROUNDS):
        status, t = timed([velm, "trial", "shadow", deb])
        assert status == 0, status
        velm_times.append(t)
        status, t = on_terminal(["/usr/bin/crun", "run", "--bundle", "/srv/velm-bench/raw",
                                 f"crun_raw_{uuid.uuid4()}"])
        assert status == 0, status
        raw_times.append(t)
    v, r = statistics.median(velm_times), statistics.median(raw_times)
    print(f"| trialrun | dry run of a satisfiable .deb in shadow, crun | {v * 1000:.0f} ms | "
          f"{r * 1000:.0f} ms | {v / r:.2f} | ≤ 1.2× |")


if __name__ == "__main__":
    main()

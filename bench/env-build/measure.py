# The build benchmark's inner part. Each round: velm -b e7u1, plain debootstrap, debootstrap plus
# the build's in-root commands by a shell script; each row is the median of its runs.
import datetime
import os
import shutil
import statistics
import subprocess
import sys
import time

ROUNDS = int(os.environ.get("VELM_BENCH_ROUNDS", "3"))
SUITE, MIRROR = "bullseye", "http://deb.debian.org/debian"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
INCLUDES = ["python3", "locales"]
SOURCES = [f"deb {MIRROR} bullseye-updates main",
           "deb http://deb.debian.org/debian-security bullseye-security main"]
SAVE = "/data/"
ROOT = SAVE + "velm-e7u1"
RAW = SAVE + "raw"
LOG = "/var/log/velm/velm-build.log"

PARAMETERS = """{
    "BUILD_SUITE": "%s",
    "MIRRORS": "%s",
    "COMPONENTS": ["main"],
    "INCLUDES": [%s],
    "EXTRA_MIRRORS": [%s],
    "EXTRA_INCLUDES": [],
    "KEYRING": "%s"
}
""" % (SUITE, MIRROR, ", ".join(f'"{i}"' for i in INCLUDES),
       ", ".join(f'"{s}"' for s in SOURCES), KEYRING)

DEBOOTSTRAP = ["/usr/sbin/debootstrap", "--variant=minbase", "--force-check-gpg",
               f"--keyring={KEYRING}", "--include=" + ",".join(INCLUDES), "--components=main",
               SUITE]

# What the build runs inside the new root, as one script on the host.
IN_ROOT = r"""
set -e
root=$1
cat >> "$root/etc/apt/sources.list" <<'LIST'
%s
LIST
in_root() { unshare --pid --mount --uts --ipc --fork --mount-proc /usr/sbin/chroot "$root" /bin/bash -c "$1"; }
in_root 'apt update --error-on=any'
in_root 'apt-file update' || true
in_root 'apt install -f -y'
in_root 'umount /proc;locale-gen' || true
for set in vodo dova-theme; do
  mkdir -p "$root/tmp/$set"
  cp /usr/share/velm/plugins/$set/*.deb "$root/tmp/$set/"
  in_root "DEBIAN_FRONTEND=noninteractive dpkg -i /tmp/$set/*.deb"
done
rm -f "$root"/var/cache/apt/archives/*.deb
""" % "\n".join(SOURCES)


def clean(path):
    subprocess.run(["rm", "-rf", "--one-file-system", path], check=True)


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def stamp(line):
    return datetime.datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")


def bootstrap_phase():
    # From the first record to debootstrap's last line.
    with open(LOG, encoding="utf-8") as f:
        lines = [l for l in f if " - velm - " in l]
    end = next(l for l in lines if "I: Base system installed successfully." in l)
    return (stamp(end) - stamp(lines[0])).total_seconds()


def main():
    source, build = sys.argv[1], sys.argv[2]
    velm = os.path.join(build, "tools/velm/velm")
    for component in ("ovconf2", "velm-payloads", "tini"):
        subprocess.run(["cmake", "--install", build, "--component", component, "--prefix", "/usr"],
                       check=True, stdout=subprocess.DEVNULL)
    os.makedirs("/data", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=20G", "velm-bench", "/data"], check=True)
    os.makedirs("/opt/velm-applications/config", exist_ok=True)
    os.makedirs("/etc/velm/base", exist_ok=True)
    with open("/etc/velm/velm.json", "w") as f:
        f.write('{"save-path": "%s"}' % SAVE)
    with open("/etc/velm/base/e7u1", "w") as f:
        f.write(PARAMETERS)
    script = "/tmp/in-root.sh"
    with open(script, "w") as f:
        f.write(IN_ROOT)

    ours, phase, raw, scripted = [], [], [], []
    for _ in range(ROUNDS):
        for path in (LOG, "/opt/velm-applications/config/release.json"):
            if os.path.exists(path):
                os.remove(path)
        ours.append(timed([velm, "-b", "e7u1"]))
        phase.append(bootstrap_phase())
        clean(ROOT)
        raw.append(timed(DEBOOTSTRAP + [RAW, MIRROR]))
        clean(RAW)
        start = time.perf_counter()
        subprocess.run(DEBOOTSTRAP + [RAW, MIRROR], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run(["/bin/bash", script, RAW], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        scripted.append(time.perf_counter() - start)
        clean(RAW)

    v, r = statistics.median(ours), statistics.median(raw)
    p, s = statistics.median(phase), statistics.median(scripted)
    print(f"| env-build | velm -b e7u1 against debootstrap ({SUITE} minbase + python3, locales), "
          f"{ROUNDS} runs each | {v:.1f} s | {r:.1f} s | {v / r:.2f} | ≤ 1.1× |")
    print(f"| env-build | bootstrap phase of velm -b alone (log times) | {p:.1f} s | {r:.1f} s | "
          f"{p / r:.2f} | - |")
    print(f"| env-build | velm -b against debootstrap + the same in-root commands (shell script) | "
          f"{v:.1f} s | {s:.1f} s | {v / s:.2f} | - |")


if __name__ == "__main__":
    main()

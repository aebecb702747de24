# The build benchmark's inner part. Each round: velm -b e7u1 and plain debootstrap (their order
# alternating between rounds, since the archive's caches favour whoever fetches second), then
# debootstrap plus the build's in-root commands by a shell script; each row is the median of its
# runs. Both bootstraps are cut into phases by the times of debootstrap's own progress lines.
import datetime
import json
import os
import re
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


# debootstrap's progress lines that end its phases: start-up and the archive's index, the
# packages' download and checks, their extraction, their installation.
MARKS = [("index", "I: Retrieving Packages"), ("download", "I: Chosen extractor"),
         ("extract", "I: Installing core packages"),
         ("install", "I: Base system installed successfully.")]
WGET_TIME = re.compile(r"^(?:--)?(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")


def phases(lines):
    # lines: (seconds since the start, text); returns each phase's length.
    out, last = {}, 0.0
    for name, mark in MARKS:
        at = next(t for t, text in lines if mark in text)
        out[name] = at - last
        last = at
    return out


def velm_lines(started):
    # The build's records as (seconds since `started`, text); `started` is the wall clock.
    out = []
    with open(LOG, encoding="utf-8") as f:
        for line in f:
            if " - velm - " in line:
                out.append(((stamp(line) - started).total_seconds(), line.rstrip("\n")))
    return out


def timed_lines(argv):
    # Runs argv with its output on a pipe, each line stamped as it arrives.
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = [(time.perf_counter() - start, raw.decode(errors="replace")) for raw in child.stdout]
    if child.wait() != 0:
        raise subprocess.CalledProcessError(child.returncode, argv)
    return time.perf_counter() - start, lines


def downloads(root):
    # Number of fetches and the span between the first and the last, from wget's lines in
    # debootstrap's own log.
    times = []
    with open(os.path.join(root, "var/log/bootstrap.log"), errors="replace") as f:
        for line in f:
            m = WGET_TIME.match(line)
            if m:
                times.append(datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
    return len(times), (times[-1] - times[0]).total_seconds() if times else 0.0


def show(who, total, phase, fetched):
    parts = " ".join(f"{k} {v:.1f}" for k, v in phase.items())
    print(f"  {who}: {total:.1f} s: {parts}; wget {fetched[0]} fetches over {fetched[1]:.0f} s",
          file=sys.stderr)


def setup(build):
    # The build's payloads, a tmpfs save directory and the e7u1 parameter file; returns velm.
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
    return velm


def forget_build():
    for path in (LOG, "/opt/velm-applications/config/release.json"):
        if os.path.exists(path):
            os.remove(path)


def over_the_bus(source, build):
    # The job service's build of e7u1 (the real velm -b as its front end), call to final signal,
    # against velm -b e7u1 run directly; alternated.
    velm = setup(build)
    sys.path.insert(0, os.path.join(source, "bench/common"))
    import system_bus
    bus = system_bus.start(source)
    with open("/usr/bin/velm", "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\"\n" % velm)
    os.chmod("/usr/bin/velm", 0o755)
    service = subprocess.Popen([os.path.join(build, "tools/velm-service/velm-service"), "job"],
                               stderr=subprocess.DEVNULL)
    system_bus.wait_name("org.orvet.velm")
    driver = os.path.join(build, "bench/velmdbus/velm-bench-velmdbus")
    rounds = int(os.environ.get("VELM_BENCH_BUILD_ROUNDS", "2"))
    bused, direct = [], []

    def run_bused():
        forget_build()
        out = subprocess.run([driver, "realbuild", "e7u1"], check=True, stdout=subprocess.PIPE,
                             text=True).stdout
        bused.append(json.loads(out)["velm"] / 1000)
        print(f"  over the bus: {bused[-1]:.1f} s", file=sys.stderr)
        clean(ROOT)

    def run_direct():
        forget_build()
        direct.append(timed([velm, "-b", "e7u1"]))
        print(f"  directly: {direct[-1]:.1f} s", file=sys.stderr)
        clean(ROOT)

    try:
        for n in range(rounds):
            print(f"round {n + 1}", file=sys.stderr)
            for run in ((run_bused, run_direct) if n % 2 == 0 else (run_direct, run_bused)):
                run()
    finally:
        service.kill()
        service.wait()
        bus.terminate()
        bus.wait()
    v, r = statistics.median(bused), statistics.median(direct)
    spread = lambda xs: "–".join(f"{x:.0f}" for x in (min(xs), max(xs)))
    print(f"| velmdbus | build over the bus (real velm -b e7u1), call to final signal, vs velm -b "
          f"run directly, {rounds} runs each (spread {spread(bused)} / {spread(direct)} s) | "
          f"{v:.1f} s | {r:.1f} s | {v / r:.2f} | ≤ 1.05× |")


def main():
    source, build = sys.argv[1], sys.argv[2]
    if sys.argv[3:] == ["bus"]:
        over_the_bus(source, build)
        return
    velm = setup(build)
    script = "/tmp/in-root.sh"
    with open(script, "w") as f:
        f.write(IN_ROOT)

    def run_ours():
        forget_build()
        started = datetime.datetime.now()
        ours.append(timed([velm, "-b", "e7u1"]))
        lines = velm_lines(started)
        phase_ours.append(phases(lines))
        show("velm -b", ours[-1], phase_ours[-1], downloads(ROOT))
        # From the start to debootstrap's last line.
        phase.append(next(t for t, text in lines if MARKS[-1][1] in text))
        clean(ROOT)

    def run_raw():
        total, lines = timed_lines(DEBOOTSTRAP + [RAW, MIRROR])
        raw.append(total)
        phase_raw.append(phases(lines))
        show("debootstrap", total, phase_raw[-1], downloads(RAW))
        clean(RAW)

    ours, phase, raw, scripted, phase_ours, phase_raw = [], [], [], [], [], []
    for n in range(ROUNDS):
        print(f"round {n + 1}", file=sys.stderr)
        for run in ((run_ours, run_raw) if n % 2 == 0 else (run_raw, run_ours)):
            run()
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
    # Each round's own ratio: the machine's load drifts between rounds far more than 10 %.
    pairs = [o / w for o, w in zip(ours, raw)]
    print(f"| env-build | velm -b / debootstrap round by round: "
          f"{', '.join(f'{x:.2f}' for x in pairs)} | | | {statistics.median(pairs):.2f} | - |")
    print(f"| env-build | bootstrap phase of velm -b alone (log times) | {p:.1f} s | {r:.1f} s | "
          f"{p / r:.2f} | - |")
    for name, _ in MARKS:
        a = statistics.median(x[name] for x in phase_ours)
        b = statistics.median(x[name] for x in phase_raw)
        print(f"| env-build | debootstrap's {name} phase (to its progress line), velm -b against "
              f"plain | {a:.1f} s | {b:.1f} s | {a / b:.2f} | - |")
    print(f"| env-build | velm -b against debootstrap + the same in-root commands (shell script) | "
          f"{v:.1f} s | {s:.1f} s | {v / s:.2f} | - |")


if __name__ == "__main__":
    main()

# The import benchmark's inner part, run where the packages are installed: alternates velm import,
# tar -xzpf and the very tar command that velm runs (its listing on stdout included) of one archive,
# all into a tmpfs save directory (the sandbox's overlay /var gives directories new inode numbers
# while tar extracts, which tar reports as renamed), in a rotating order; each side's time is the
# median of its runs, each ratio the median of the rounds' ratios; the clean-up is not timed. The
# second row is velm's own share; the third the processor time of all processes of each side,
# which a loaded machine disturbs less than the wall time.
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

ROUNDS = 11
SAVE = "/data/"
VELM_JSON = "/etc/velm/velm.json"
RELEASE_JSON = "/opt/velm-applications/config/release.json"


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(argv, cpu, cwd=None):
    cpu_before = cpu_of_children()
    start = time.perf_counter()
    subprocess.run(argv, check=True, cwd=cwd, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    cpu.append(cpu_of_children() - cpu_before)
    return wall


def main():
    archive = sys.argv[1]
    os.makedirs(SAVE, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8G", "velm-bench", SAVE], check=True)
    # The package's own settings stay; only the save directory moves to the tmpfs.
    with open(VELM_JSON) as f:
        settings = json.load(f)
    settings["save-path"] = SAVE
    with open(VELM_JSON, "w") as f:
        json.dump(settings, f)
    placed = SAVE + "velm-e7u1.tar.gz"
    shutil.copyfile(archive, placed)
    sides = {
        "velm": ["/usr/bin/velm", "import", "e7u1", placed],
        "tar": ["tar", "-xzpf", placed],
        "same tar": ["tar", "-x", "-v", "-p", "--numeric-owner", "-f", placed],
    }
    runs = {name: [] for name in sides}
    cpu = {name: [] for name in sides}
    order = list(sides)
    for _ in range(ROUNDS):
        for name in order:
            if name == "velm":
                runs[name].append(timed(sides[name], cpu[name]))
                subprocess.run(["rm", "-rf", SAVE + "velm-e7u1", RELEASE_JSON], check=True)
            else:
                os.makedirs(SAVE + "raw")
                runs[name].append(timed(sides[name], cpu[name], cwd=SAVE + "raw"))
                subprocess.run(["rm", "-rf", SAVE + "raw"], check=True)
        order.append(order.pop(0))
    size = os.path.getsize(placed) // (1 << 20)
    v, r, s = (statistics.median(runs[name]) for name in sides)
    # The ratio is the median of each round's own ratio: the runs of one round share the load.
    def ratio(raw, times=runs):
        return statistics.median(a / b for a, b in zip(times["velm"], times[raw]))

    case = f"Debian 12 minbase root ({size} MB .tar.gz), {ROUNDS} runs each"
    print(f"| import | {case}, against tar -xzpf | {v:.2f} s | {r:.2f} s | {ratio('tar'):.2f} | "
          "≤ 1.05× |")
    print(f"| import | {case}, against the tar command it runs (tar -xvp --numeric-owner) | "
          f"{v:.2f} s | {s:.2f} s | {ratio('same tar'):.2f} | velm's own share |")
    cv, cr = statistics.median(cpu["velm"]), statistics.median(cpu["tar"])
    print(f"| import | {case}, processor time against tar -xzpf | {cv:.2f} s | {cr:.2f} s | "
          f"{ratio('tar', cpu):.2f} | ≤ 1.05× |")


if __name__ == "__main__":
    main()

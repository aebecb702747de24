# The import benchmark's inner part, run where the packages are installed: alternates velm import,
# tar -xzpf and the very tar command that velm runs (its listing on stdout included) of one archive,
# all into a tmpfs save directory (the sandbox's overlay /var gives directories new inode numbers
# while tar extracts, which tar reports as renamed), in a rotating order; each side's row is the
# median of its runs; the clean-up is not timed. The second row is velm's own share.
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROUNDS = 9
SAVE = "/data/"
VELM_JSON = "/etc/velm/velm.json"
RELEASE_JSON = "/opt/velm-applications/config/release.json"


def timed(argv, cwd=None):
    start = time.perf_counter()
    subprocess.run(argv, check=True, cwd=cwd, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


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
    order = list(sides)
    for _ in range(ROUNDS):
        for name in order:
            if name == "velm":
                runs[name].append(timed(sides[name]))
                subprocess.run(["rm", "-rf", SAVE + "velm-e7u1", RELEASE_JSON], check=True)
            else:
                os.makedirs(SAVE + "raw")
                runs[name].append(timed(sides[name], cwd=SAVE + "raw"))
                subprocess.run(["rm", "-rf", SAVE + "raw"], check=True)
        order.append(order.pop(0))
    size = os.path.getsize(placed) // (1 << 20)
    v, r, s = (statistics.median(runs[name]) for name in sides)
    case = f"Debian 12 minbase root ({size} MB .tar.gz), {ROUNDS} runs each"
    print(f"| import | {case}, against tar -xzpf | {v:.2f} s | {r:.2f} s | {v / r:.2f} | ≤ 1.05× |")
    print(f"| import | {case}, against the tar command it runs (tar -xvp --numeric-owner) | "
          f"{v:.2f} s | {s:.2f} s | {v / s:.2f} | velm's own share |")


if __name__ == "__main__":
    main()

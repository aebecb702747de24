# The import benchmark's inner part, run where the packages are installed: alternates velm import
# and tar -xzpf of one archive, both into a tmpfs save directory (the sandbox's overlay /var gives
# directories new inode numbers while tar extracts, which tar reports as renamed); each side's row
# is the median of its runs; the clean-up is not timed.
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

ROUNDS = 7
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
    ours, raw = [], []
    for _ in range(ROUNDS):
        ours.append(timed(["/usr/bin/velm", "import", "e7u1", placed]))
        subprocess.run(["rm", "-rf", SAVE + "velm-e7u1", RELEASE_JSON], check=True)
        os.makedirs(SAVE + "raw")
        raw.append(timed(["tar", "-xzpf", placed], cwd=SAVE + "raw"))
        subprocess.run(["rm", "-rf", SAVE + "raw"], check=True)
    size = os.path.getsize(placed) // (1 << 20)
    v, r = statistics.median(ours), statistics.median(raw)
    print(f"| import | Debian 12 minbase root ({size} MB .tar.gz), {ROUNDS} runs each | "
          f"{v:.2f} s | {r:.2f} s | {v / r:.2f} | ≤ 1.05× |")


if __name__ == "__main__":
    main()

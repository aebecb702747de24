# The import benchmark's inner part: alternates velm import and tar -xzpf of one archive, both
# into a tmpfs save directory (the sandbox's overlay /var gives directories new inode numbers
# while tar extracts, which tar reports as renamed); each side's row is the median of its runs;
# the clean-up is not timed.
import os
import shutil
import statistics
import subprocess
import sys
import time

ROUNDS = 5
SAVE = "/data/"


def timed(argv, cwd=None):
    start = time.perf_counter()
    subprocess.run(argv, check=True, cwd=cwd, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    build, archive = sys.argv[1], sys.argv[2]
    velm = os.path.join(build, "tools/velm/velm")
    subprocess.run(["cmake", "--install", build, "--component", "ovconf2", "--prefix", "/usr"],
                   check=True, stdout=subprocess.DEVNULL)
    os.makedirs("/opt/velm-applications/config", exist_ok=True)
    os.makedirs(SAVE, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8G", "velm-bench", SAVE], check=True)
    os.makedirs("/etc/velm", exist_ok=True)
    with open("/etc/velm/velm.json", "w") as f:
        f.write('{"save-path": "%s"}' % SAVE)
    placed = SAVE + "velm-e7u1.tar.gz"
    shutil.copyfile(archive, placed)
    ours, raw = [], []
    for _ in range(ROUNDS):
        ours.append(timed([velm, "import", "e7u1", placed]))
        subprocess.run(["rm", "-rf", SAVE + "velm-e7u1", "/opt/velm-applications/config/release.json"],
                       check=True)
        os.makedirs(SAVE + "raw", exist_ok=True)
        raw.append(timed(["tar", "-xzpf", placed], cwd=SAVE + "raw"))
        subprocess.run(["rm", "-rf", SAVE + "raw"], check=True)
    size = os.path.getsize(placed) // (1 << 20)
    v, r = statistics.median(ours), statistics.median(raw)
    print(f"| import | Debian 11 minbase root ({size} MB .tar.gz), {ROUNDS} runs each | "
          f"{v:.2f} s | {r:.2f} s | {v / r:.2f} | ≤ 1.1× |")


if __name__ == "__main__":
    main()

# The inventory benchmark's inner part: writes the record file, checks that velm and python3
# print the same bytes, then times the three sides alternately; each row is a median.
import json
import os
import statistics
import subprocess
import sys
import time

RECORDS, PATHS, ROUNDS = 500, 200, 15
INSTALL_JSON = "/opt/velm-applications/config/install.json"
KEYWORD = "libbench-7"

RAW_LIST = r"""
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)
out = ["软件包名".ljust(47) + "软件包版本号".ljust(39) + "运行环境".ljust(14),
       "=" * 50 + " " + "=" * 44 + " " + "=" * 13]
for key, rec in doc.items():
    if key in ("e7u1Driver", "dkmsContainer", "shadowDriver"):
        continue
    v, e = rec.get("version"), rec.get("base_env")
    out.append(key.ljust(51) + (v if isinstance(v, str) else "N/A").ljust(45)
               + (e if isinstance(e, str) else "N/A").ljust(35))
sys.stdout.write("\n".join(out) + "\n")
"""

RAW_SEARCH = r"""
import json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    doc = json.load(f)
word, out = sys.argv[2], []
for key, rec in doc.items():
    for field in ("container_file", "file"):
        paths = rec.get(field)
        if isinstance(paths, list):
            out += [key + ": " + p for p in paths if isinstance(p, str) and word in p]
sys.stdout.write("".join(line + "\n" for line in out))
"""


def records():
    doc = {}
    for i in range(RECORDS):
        name = f"bench-app-{i:03d}"
        env = "e7u1" if i % 3 else "shadow"
        merge = f"/opt/velm-applications/{env}/merge"
        doc[name] = {
            "version": f"1.{i}-1", "upgrade": False, "base_env": env, "package_size": str(100 + i),
            "path": "", "driver": False, "dkms": False,
            "file": [f"/usr/share/applications/{name}-{k}.desktop" for k in range(PATHS // 2)],
            "container_file": [f"{merge}/usr/lib/libbench-{i % 50}/{name}/file-{k}.so"
                               for k in range(PATHS // 2)],
            "desktop_files": []}
    doc["dkmsContainer"] = {"file": [], "container_file": []}
    return doc


def run(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    build = sys.argv[1]
    velm = os.path.join(build, "tools/velm/velm")
    # The front end loads the settings library: its stand-in, installed inside the sandbox.
    subprocess.run(["cmake", "--install", build, "--component", "ovconf2", "--prefix", "/usr"],
                   check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.dirname(INSTALL_JSON), exist_ok=True)
    with open(INSTALL_JSON, "w", encoding="utf-8") as f:
        json.dump(records(), f, indent=4)
    scripts = {}
    for name, text in (("list", RAW_LIST), ("search", RAW_SEARCH)):
        scripts[name] = f"/tmp/velm-bench-{name}.py"
        with open(scripts[name], "w", encoding="utf-8") as f:
            f.write(text)
    py = "/usr/bin/python3"
    cases = [
        ("velm list", [velm, "list"], [py, scripts["list"], INSTALL_JSON], None),
        (f"velm search {KEYWORD}", [velm, "search", KEYWORD],
         [py, scripts["search"], INSTALL_JSON, KEYWORD], ["grep", "-F", KEYWORD, INSTALL_JSON]),
    ]
    size = os.path.getsize(INSTALL_JSON) // (1 << 20)
    for name, ours, raw, grep in cases:
        a = subprocess.run(ours, check=True, capture_output=True).stdout
        b = subprocess.run(raw, check=True, capture_output=True).stdout
        if a != b:
            sys.exit(f"{name}: velm and python3 print different bytes")
        times = {"velm": [], "raw": [], "grep": []}
        for _ in range(ROUNDS):
            times["velm"].append(run(ours))
            times["raw"].append(run(raw))
            if grep:
                times["grep"].append(run(grep))
        v, r = statistics.median(times["velm"]), statistics.median(times["raw"])
        note = f" (grep -F: {statistics.median(times['grep']) * 1000:.0f} ms)" if grep else ""
        print(f"| inventory | {name}, {RECORDS}×{PATHS} paths ({size} MB){note} | "
              f"{v * 1000:.0f} ms | {r * 1000:.0f} ms | {v / r:.2f} | ≤ 1.0× |")


if __name__ == "__main__":
    main()

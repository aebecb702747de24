#!/bin/bash
# The release link places the functions of tools/velm/startup-order.txt side by side: nearly all
# of them still exist (else scripts/startup-order must list them again), and together they span
# little more than their own size.
# Usage: startup_order.sh BUILD_DIR (a configured and built release tree)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
[ -f "${1:-}/CMakeCache.txt" ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
velm=$(program "$1" velm)
python3 - "$release_top/tools/velm/startup-order.txt" "$velm" <<'PY'
import subprocess, sys
order, program = sys.argv[1:]
names = [l.strip() for l in open(order) if l.strip() and not l.startswith("#")]
defined = {}
for line in subprocess.run(["nm", "-S", "--defined-only", program], check=True,
                           capture_output=True, text=True).stdout.splitlines():
    fields = line.split()
    if len(fields) == 4 and fields[2] in "tTwW":
        defined.setdefault(fields[3], (int(fields[0], 16), int(fields[1], 16)))
found = [defined[n] for n in names if n in defined]
if len(found) < 0.9 * len(names):
    sys.exit(f"FAIL: {len(names) - len(found)} of {len(names)} listed functions are gone from "
             f"{program}: run scripts/startup-order")
span = max(a + s for a, s in found) - min(a for a, s in found)
size = sum(s for _, s in found)
if span > 1.25 * size:
    sys.exit(f"FAIL: the listed functions ({size} bytes) spread over {span} bytes of {program}")
print("PASS")
PY

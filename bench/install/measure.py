# Times commands in alternation, round after round, so that a shared machine's load falls on
# every side alike: `measure.py RUNS PREPARE JSON COMMAND...`. PREPARE (a shell line, or "" for
# none) runs untimed before each run; each COMMAND is split as a shell would split it and run
# without one, its output discarded; any failure ends the benchmark. JSON gets each command's
# median in seconds, in the order given: {"results": [{"command": ..., "median": ...}, ...]}.
import json
import shlex
import statistics
import subprocess
import sys
import time


def main():
    runs, prepare, out, commands = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
    times = [[] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            if prepare:
                subprocess.run(["sh", "-c", prepare], check=True)
            start = time.perf_counter()
            subprocess.run(shlex.split(command), check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times[i].append(time.perf_counter() - start)
    with open(out, "w") as f:
        json.dump({"results": [{"command": c, "median": statistics.median(t), "times": t}
                               for c, t in zip(commands, times)]}, f)


if __name__ == "__main__":
    main()

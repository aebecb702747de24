# The velm run benchmark's inner part, run by with-package (the installed packages, env -i):
# velm.json "container": "crun" over a small environment "e7" (neither shadow nor e7u1) and a
# driver environment "e7u1Driver"; each row alternates its two sides run by run (medians).
# Prints one JSON line: the rows, and velm's own time before crun's exec from an execve trace.
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import time

runs = int(sys.argv[1])
os.environ["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, capture_output=True, text=True).stdout


def in_pty(cmd):
    # script's own terminal for both sides; -e keeps the status
    return "script -q -e -c " + json.dumps(cmd) + " /dev/null"


release = {}
for env in ("e7", "e7u1Driver"):
    base = f"/srv/velm-bench/{env}"
    os.makedirs(base + "/etc")
    open(base + "/etc/os-release", "w").write("ID=velm-bench\n")
    open(base + "/etc/passwd", "w").write("root:x:0:0:root:/root:/bin/bash\n")
    open(base + "/etc/group", "w").write("root:x:0:\n")
    for d in ("usr", "var/lib/dpkg", "root"):
        os.makedirs(f"{base}/{d}")
    sh(f"mount --bind -o ro /usr {base}/usr")
    for l in ("bin", "lib", "lib64", "sbin"):
        if os.path.islink("/" + l):
            os.symlink("usr/" + l, f"{base}/{l}")
    release[env] = base
os.makedirs("/opt/velm-applications/config", exist_ok=True)
json.dump(release, open("/opt/velm-applications/config/release.json", "w"), indent=4)
os.makedirs("/etc/velm", exist_ok=True)
json.dump({"container": "crun"}, open("/etc/velm/velm.json", "w"))
json.dump({"velm-bench-drv": {"base_env": "e7u1Driver"}},
          open("/opt/velm-applications/config/install.json", "w"), indent=4)

merge = "/opt/velm-applications/e7/merge"
drv = "/opt/velm-applications/e7u1Driver/merge"


keep = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../common/keep-crun-configs")
kept = 0


def config_of(cmd):
    # what velm wrote for the run of cmd (its one crun run), for crun alone
    global kept
    kept += 1
    d = f"/run/velm-bench-configs-{kept}"
    sh(f"{keep} {d} sh -c {shlex.quote(cmd)}")
    return json.load(open(os.path.join(d, sorted(os.listdir(d))[-1])))


def copy_of(doc, name, command=None, terminal=False):
    doc = json.loads(json.dumps(doc))
    if command:
        doc["process"]["args"] = ["/bin/bash", "-c", command]
    doc["process"]["terminal"] = terminal
    json.dump(doc, open("/tmp/" + name, "w"), indent=4)
    return "/tmp/" + name


# Assemble both environments; each copy takes the configuration velm wrote for that caller.
drv_doc = config_of("velm run e7u1Driver /bin/true </dev/null")
tty_config = copy_of(config_of(in_pty("velm run e7 /bin/true") + " </dev/null"), "raw-tty.json",
                     terminal=True)
pipe_doc = config_of("velm run e7 /bin/true </dev/null")
pipe_config = copy_of(pipe_doc, "raw-pipe.json")

# The backend and the two wrappers, as the export writes them.
backend = "/usr/lib/cups/backend/velmbench"
os.makedirs(drv + "/usr/lib/cups/backend", exist_ok=True)
shutil.copy("/usr/bin/true", drv + backend)
companion = drv + backend + ".velm"
open(companion, "w").write("#!/bin/bash\nexec -a \"$DEVICE_URI\" '" + backend + "' \"$@\"")
os.chmod(companion, 0o700)
os.makedirs("/opt/system/lib/cups/backend", exist_ok=True)
wrapper = "/opt/system/lib/cups/backend/velmbench"
open(wrapper, "w").write("#!/bin/bash\n/usr/bin/velm run --redirect_io 'velm-bench-drv' '" +
                         backend + ".velm' \"$@\"\n")
os.chmod(wrapper, 0o700)
os.environ["DEVICE_URI"] = "velmbench://q"
job = "1 user title 1 opts"
sh(f"{wrapper} {job} </dev/null")
# The CUPS row's floor: the same host wrapper and companion (both bash, as the export writes
# them) around crun, with velm's step taken out.
floor_config = copy_of(drv_doc, "raw-floor.json", f"{backend}.velm {job}")
floor_wrapper = "/opt/system/lib/cups/backend/velmbench-floor"
open(floor_wrapper, "w").write(f"#!/bin/bash\ncrun run --bundle {drv} -f {floor_config} "
                               "raw-floor\n")
os.chmod(floor_wrapper, 0o700)

drv_config = copy_of(drv_doc, "raw-drv.json", backend + " " + job)
pairs = [
    ("velm run from a pipe", "velm run e7 /bin/true",
     f"crun run --bundle {merge} -f {pipe_config} raw-pipe"),
    ("velm run from a terminal", in_pty("velm run e7 /bin/true"),
     in_pty(f"crun run --bundle {merge} -f {tty_config} raw-tty")),
    ("velm run --redirect_io", "velm run --redirect_io e7 /bin/true",
     f"crun run --bundle {merge} -f {copy_of(pipe_doc, 'raw-io.json', '/bin/true')} raw-io"),
    ("CUPS backend through its wrappers", f"{wrapper} {job}",
     f"crun run --bundle {drv} -f {drv_config} raw-drv"),
    ("CUPS backend, against its floor (both bash wrappers around crun)", f"{wrapper} {job}",
     floor_wrapper),
    # What the goals leave to velm: a program that only execs crun, and the wrappers alone.
    ("floor of the pipe row: env, a program that only execs crun, against crun",
     f"env crun run --bundle {merge} -f {pipe_config} raw-pipe",
     f"crun run --bundle {merge} -f {pipe_config} raw-pipe"),
    ("floor of the CUPS row: its two bash wrappers around crun, against crun", floor_wrapper,
     f"crun run --bundle {drv} -f {drv_config} raw-drv"),
]


def timed(cmd):
    argv = shlex.split(cmd)
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


# Alternated one by one, so that the machine's load falls on both sides alike.
rows = []
for case, velm, raw in pairs:
    for _ in range(3):
        timed(velm), timed(raw)
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(timed(velm))
        theirs.append(timed(raw))
    rows.append((case, statistics.median(ours), statistics.median(theirs)))

# velm's own time: from its execve to crun's, traced (only execve is stopped at). Beside it the
# trace's floor: the same span for env, a program that does nothing but exec the next one.
trace = "/tmp/velm-bench-trace"


def exec_span(cmd, first, then):
    spans, started = [], []
    for _ in range(15):
        sh(f"strace -f -qq --seccomp-bpf -ttt -e trace=execve -o {trace} {cmd} </dev/null")
        times, started = {}, []
        for line in open(trace):
            if "execve(" in line and "= 0" in line:
                program = line.split('execve("', 1)[1].split('"', 1)[0]
                started.append(program)
                times.setdefault(os.path.basename(program), float(line.split()[1]))
        spans.append(times[then] - times[first])
    return statistics.median(spans), started


own, started = exec_span("velm run e7 /bin/true", "velm", "crun")
floor, _ = exec_span("env /usr/bin/crun --version", "env", "crun")
print(json.dumps({"rows": rows, "own": own, "exec_floor": floor, "started": started,
                  "load": os.getloadavg()[0]}))

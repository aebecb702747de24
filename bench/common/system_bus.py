# A private system bus for the benchmarks that speak to the job service: the shipped policy, a
# bus that lets root and the login manager stand-in own their names, DBUS_SYSTEM_BUS_ADDRESS set.
# Runs inside the sandbox (it writes below /usr/share and /run).
import os
import shutil
import subprocess
import time

RUN = "/run/velm-bench-bus"
CONF = '''<busconfig>
  <listen>unix:path=%s/sock</listen><auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><deny own="*"/><allow own="org.freedesktop.login1"/>
    <deny send_type="method_call"/><allow send_destination="org.freedesktop.login1"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/><allow receive_type="method_return"/>
    <allow receive_type="error"/><allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>''' % RUN


def start(src):
    os.makedirs("/usr/share/dbus-1/system.d", exist_ok=True)
    os.makedirs("/usr/share/polkit-1/actions", exist_ok=True)
    shutil.copy(src + "/tools/velm-service/org.orvet.velm.conf", "/usr/share/dbus-1/system.d/")
    shutil.copy(src + "/tools/velm-service/org.orvet.velm.policy", "/usr/share/polkit-1/actions/")
    os.makedirs(RUN, exist_ok=True)
    os.chmod(RUN, 0o755)
    with open(RUN + "/bus.conf", "w") as f:
        f.write(CONF)
    bus = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1",
                            "--config-file=" + RUN + "/bus.conf"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.stdout.readline().strip()
    return bus


def wait_name(name):
    for _ in range(500):
        r = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:" + name], capture_output=True, text=True)
        if "boolean true" in r.stdout:
            return
        time.sleep(0.02)
    raise SystemExit("no " + name)

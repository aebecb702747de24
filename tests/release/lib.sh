# Shared by the release tests (sourced): the programs under test, the sandbox, a private system
# bus and its peers. Each test takes DIR, the directory of the binaries to test: a build tree
# or an installed prefix (/usr); a program is found by its name below it.

release_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs the calling script again inside the sandbox, with the binaries' directory bound through.
enter_sandbox() {
  [ -d "${1:-}" ] || { echo "usage: $0 DIR (a build tree or an installed prefix)" >&2; exit 2; }
  if [ "${VELM_SANDBOX_INNER:-}" != 1 ]; then
    exec "$release_top/tests/support/sandbox" --bind "$release_top" --bind "$(cd "$1" && pwd)" \
      "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$(cd "$1" && pwd)"
  fi
}

# The path of program NAME below DIR.
program() {
  local dir=$1 name=$2 found
  if [ -x "$dir/$name" ] && [ -f "$dir/$name" ]; then
    echo "$dir/$name"
    return
  fi
  found=$(find "$dir" -maxdepth 4 -type f -name "$name" -perm -u+x -print -quit 2>/dev/null)
  [ -n "$found" ] || fail "no $name below $dir"
  echo "$found"
}

# Everything started here ends with the script.
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap cleanup EXIT

# A system bus of the test's own at $bus_dir/socket, exported as DBUS_SYSTEM_BUS_ADDRESS.
# POLICY is the <policy context="default"> body; the default lets anyone own and call anything.
# Anyone may connect and receive.
start_bus() {
  local policy=${1:-'<allow own="*"/><allow send_destination="*"/>'}
  bus_dir=$(mktemp -d /tmp/velm-release-bus.XXXXXX)
  cat >"$bus_dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus_dir/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow receive_sender="*"/><allow send_destination="org.freedesktop.DBus"/>
    $policy
  </policy>
</busconfig>
EOF
  dbus-daemon --nofork --nopidfile --config-file="$bus_dir/bus.conf" 2>"$bus_dir/log" &
  pids+=($!)
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$bus_dir/socket
  wait_for "the bus" 10 dbus-send --system --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId
}

# Retries COMMAND for up to SECONDS, quietly; fails with WHAT when it never succeeds.
wait_for() {
  local what=$1 seconds=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "$what did not come within ${seconds}s"
}

has_owner() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

# Starts the login manager stand-in with the JSON configuration CONFIG: $VELM_LOGIN1_STANDIN when
# set (an installed package has none), else the one below DIR.
start_login1() {
  local dir=$1 config=$2 conf
  conf=$(mktemp /tmp/velm-release-login1.XXXXXX)
  printf '%s\n' "$config" >"$conf"
  "${VELM_LOGIN1_STANDIN:-$(program "$dir" velm-login1-standin)}" "$conf" >/dev/null &
  pids+=($!)
  wait_for "the login manager stand-in" 10 has_owner org.freedesktop.login1
}

# Records the bus's signals of INTERFACE in the file FILE from now on.
monitor_signals() {
  local interface=$1 file=$2 path=/org/velm/release/marker
  dbus-monitor --system "type='signal',interface='$interface'" \
    "type='signal',path='$path'" >"$file" 2>&1 &
  pids+=($!)
  # The monitor is attached once it has seen a signal sent after it started.
  local i
  for ((i = 0; i < 100; i++)); do
    dbus-send --system --type=signal "$path" org.velm.release.Marker
    grep -q 'member=Marker' "$file" && return 0
    sleep 0.1
  done
  fail "dbus-monitor did not attach"
}

# A bus, the login manager stand-in with the configuration CONFIG, and `velm-service KIND`
# once it owns NAME: its pid is $service, its standard error $bus_dir/service.err.
start_service_with_login1() {
  local dir=$1 config=$2 kind=$3 name=$4
  start_bus
  start_login1 "$dir" "$config"
  "$(program "$dir" velm-service)" "$kind" 2>"$bus_dir/service.err" &
  service=$!
  pids+=("$service")
  wait_for "velm-service $kind" 20 has_owner "$name"
}

# Helpers of the bus and scanner rows (sourced after lib.sh): a system bus started from Debian's
# own configuration, Debian's polkitd on it, platform stand-ins from a build tree, and calls made
# as another user.

# Everything a row starts here ends with it.
row_pids=()
row_cleanup() {
  local pid
  for pid in "${row_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${row_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  row_pids=()
}
trap row_cleanup EXIT

# poll SECONDS COMMAND...: retries COMMAND quietly until it succeeds (status 0) or SECONDS pass.
poll() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# wait_for WHAT SECONDS COMMAND...: poll, failing with WHAT when COMMAND never succeeds.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  poll "$seconds" "$@" || fail "$what did not come within ${seconds}s"
}

has_owner() {
  busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    NameHasOwner s "$1" 2>/dev/null | grep -qx 'b true'
}

# The system bus as the host starts it: /usr/share/dbus-1/system.conf, which reads the
# policies of system.d and activates the services of system-services through its helper.
# Its log is /tmp/row-bus.log.
start_system_bus() {
  mkdir -p /run/dbus
  dbus-daemon --system --nofork --nopidfile 2>/tmp/row-bus.log &
  row_pids+=($!)
  wait_for "the system bus" 10 busctl --system call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus GetId
}

start_polkitd() {
  /usr/lib/polkit-1/polkitd --no-debug >/tmp/row-polkitd.log 2>&1 &
  row_pids+=($!)
  wait_for "polkitd" 20 has_owner org.freedesktop.PolicyKit1
}

# The path of the platform stand-in NAME, from the newest build tree of the checkout (the
# package has none of these: a real host has the services themselves).
standin() {
  local found
  found=$(ls -t "$VELM_SOURCE_DIR"/build*/platform/*/"$1" 2>/dev/null | head -n 1)
  [ -n "$found" ] || fail "no $1 in a build tree of $VELM_SOURCE_DIR (build target $1)"
  printf '%s\n' "$found"
}

# The login manager stand-in serving the JSON configuration CONFIG.
start_login1() {
  local program
  program=$(standin velm-login1-standin)
  printf '%s\n' "$1" >/tmp/row-login1.json
  "$program" /tmp/row-login1.json >/dev/null 2>/tmp/row-login1.log &
  row_pids+=($!)
  wait_for "the login manager stand-in" 10 has_owner org.freedesktop.login1
}

# as USER COMMAND...: runs COMMAND with USER's ids and groups.
as() {
  local user=$1
  shift
  setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --init-groups -- "$@"
}

# attach_monitor FILE: waits until the dbus-monitor writing FILE has seen a signal sent after it
# started, so that it misses nothing sent from now on.
attach_monitor() {
  local file=$1 i
  for ((i = 0; i < 100; i++)); do
    dbus-send --system --type=signal /org/velm/row/marker org.velm.row.Marker
    grep -q 'member=Marker' "$file" && return 0
    sleep 0.1
  done
  fail "dbus-monitor did not attach"
}

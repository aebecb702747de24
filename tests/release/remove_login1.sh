#!/bin/bash
# The job service's `remove` while the login manager errs or is too slow: the display lookup
# fails inside a bus call after the service has answered 1; it must fall back to :0, start the
# front end and send the removal's final signal, and go on serving.
# Usage: remove_login1.sh DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
dir=$1
velm=$(program "$dir" velm)
# The service starts the front end by its name, /usr/bin/velm on an installed host.
if [ "$velm" != /usr/bin/velm ]; then
  ln -sf "$velm" /usr/bin/velm
fi
sessions='"sessions": [{"id": "s1", "active": true, "display": ":5"}]'

# what | the login manager's configuration
rows=(
  "ListSessions errs|{$sessions, \"fail\": [\"ListSessions\"]}"
  "ListSessions is slow|{$sessions, \"delay_ms\": 3000}"
)
for row in "${rows[@]}"; do
  IFS='|' read -r what config <<<"$row"
  echo "== $what"
  start_service_with_login1 "$dir" "$config" job org.orvet.velm
  monitor_signals org.orvet.velm "$bus_dir/signals"
  for n in 1 2; do
    reply=$(dbus-send --system --print-reply --reply-timeout=20000 --dest=org.orvet.velm \
      /org/orvet/velm org.orvet.velm.remove string:velm-release-app) ||
      fail "$what: remove $n got no answer: $(cat "$bus_dir/service.err")"
    grep -q 'int32 1' <<<"$reply" || fail "$what: remove $n answered $reply"
    # Final signals: removeStatusChanged with a status other than 1 (its second argument).
    finals() {
      awk '/member=removeStatusChanged/ {at = NR + 2} NR == at && $2 != "1" {n++}
           END {print n + 0}' "$bus_dir/signals" | grep -qx "$1"
    }
    wait_for "$what: the final signal of remove $n" 60 finals "$n"
  done
  kill -0 "$service" 2>/dev/null || fail "$what: the service ended: $(cat "$bus_dir/service.err")"
  cleanup
done
echo PASS

#!/bin/bash
# The run agent's first `run` while the login manager errs or is too slow: the lookup of the
# active user fails inside a bus call; the agent must catch it, log that it knows no user, run
# the command all the same and go on serving.
# Usage: agent_run_login1.sh DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
dir=$1
log=/var/log/velm/velm-run.log
users='"users": [{"uid": 1000, "name": "alice", "state": "active"}]'

# what | the login manager's configuration
rows=(
  "ListUsers errs|{$users, \"fail\": [\"ListUsers\"]}"
  "ListUsers is slow|{$users, \"delay_ms\": 3000}"
)
for row in "${rows[@]}"; do
  IFS='|' read -r what config <<<"$row"
  echo "== $what"
  rm -f "$log" /tmp/velm-release-ran-*
  start_service_with_login1 "$dir" "$config" agent com.orvet.velmAgent
  for n in 1 2; do
    dbus-send --system --print-reply --reply-timeout=20000 --dest=com.orvet.velmAgent \
      /com/orvet/velmAgent com.orvet.velmAgent.run "string:touch /tmp/velm-release-ran-$n" \
      string:velm-release-app >/dev/null ||
      fail "$what: run $n got no answer: $(cat "$bus_dir/service.err")"
    wait_for "$what: the command of run $n" 10 test -e "/tmp/velm-release-ran-$n"
  done
  kill -0 "$service" 2>/dev/null || fail "$what: the agent ended: $(cat "$bus_dir/service.err")"
  grep -q '获取当前用户失败' "$log" || fail "$what: no failed user lookup in $log"
  cleanup
done
echo PASS

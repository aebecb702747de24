#!/bin/bash
# A bus that refuses the job service its name: the refusal is a bus call error thrown through
# the connection's error check; the launcher must catch it, print it and exit 1, not abort.
# Usage: bus_name_refused.sh DIR
set -euo pipefail
. "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
dir=$1

start_bus '<deny own="*"/><allow send_destination="*"/>'
status=0
err=$(timeout 30 "$(program "$dir" velm-service)" job 2>&1 >/dev/null) || status=$?
echo "velm-service job: exit $status: $err"
[ "$status" = 1 ] || fail "exit $status, expected 1"
case "$err" in
  *terminate*) fail "the error escaped its handler" ;;
  "velm-service: "*org.orvet.velm*) ;;
  *) fail "no error about the refused name" ;;
esac
echo PASS

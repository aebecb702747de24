#!/bin/bash
# `velm -P` while the system bus is up but the application-security service is not on it: the
# admission query fails inside a bus call; the removal must log that once and go on. The package
# is recorded in "shadow", whose layers are not assembled here: the removal goes on to the purge
# and ends there with its own error, which is as far as this row follows it.
# Usage: remove_no_security.sh DIR (a build tree: the host parts come from it as the tests
# install them; an installed prefix: they are the package's)
set -euo pipefail
. "$(dirname "$0")/lib.sh"
enter_sandbox "$@"
dir=$1
velm=$(program "$dir" velm)
log=/var/log/velm/velm-install.log
if [ -f "$dir/CMakeCache.txt" ]; then
  "$release_top/tests/support/install-host" "$release_top" "$dir"
else
  mkdir -p /opt/velm-applications && mount -t tmpfs velm-host /opt/velm-applications
  "$velm" -b shadow </dev/null >/dev/null
fi
mkdir -p /opt/velm-applications/config /opt/velm-applications/shadow "$(dirname "$log")"
cat >/opt/velm-applications/config/install.json <<'JSON'
{
    "velm-release-app": {
        "version": "1.0",
        "upgrade": false,
        "base_env": "shadow",
        "package_size": "1",
        "path": "/opt/velm-applications/shadow",
        "driver": false,
        "dkms": false,
        "file": [],
        "container_file": [],
        "desktop_files": []
    }
}
JSON
: >"$log"
start_bus

status=0
err=$("$velm" -P velm-release-app </dev/null 2>&1 >/dev/null) || status=$?
echo "velm -P: exit $status"
case "$err" in *terminate*) fail "the error escaped its handler: $err" ;; esac
[ "$status" -lt 128 ] || fail "exit $status: $err"
failed=$(grep -c '获取安全卸载状态 DBus 调用失败' "$log" || true)
[ "$failed" = 1 ] || fail "$failed lines of the failed query in $log: $(cat "$log")"
# The purge's records come after it.
after=$(sed -n '/获取安全卸载状态 DBus 调用失败/,$p' "$log" | grep -c ' - velm - ' || true)
[ "$after" -gt 1 ] || fail "the removal stopped at the failed query: $(cat "$log")"
echo PASS

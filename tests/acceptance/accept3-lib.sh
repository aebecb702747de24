# Helpers of the rows that walk the road with packages of Debian's own archive, fetched when the
# row runs, and of the rows about copies and instances. Sourced after lib.sh.

# The names under the places a package reaches on the host, less what velm itself keeps: the
# environments and their data, its record locks, and /etc/engine (made to be bound into them).
host_listing() {
  find /usr /etc /opt -xdev \( -path /opt/velm-applications -o -path /opt/velm \) -prune -o \
    -print 2>/dev/null | grep -v -x -e '/etc/velm/.*\.lock' -e /etc/engine | LC_ALL=C sort
}

# real_fetch PACKAGE...: fetches the packages with apt-get download into a directory of the row's
# own and prints that directory.
real_fetch() {
  local dir
  dir=$(mktemp -d /tmp/row-debs.XXXXXX)
  # apt's download user reads and writes here, so apt does not fall back to root.
  chmod 0777 "$dir"
  (cd "$dir" && apt-get download -q "$@" >&2) || fail "apt-get download $*"
  printf '%s\n' "$dir"
}

# real_install DIR PACKAGE...: builds shadow, keeps the host's listing in DIR/host-before,
# installs every .deb of DIR in one batch and checks that velm list shows each PACKAGE.
real_install() {
  local dir=$1 pkg list
  shift
  step "the environment shadow"
  velm -b shadow || fail "velm -b shadow"
  host_listing >"$dir/host-before"
  step "install $* into shadow in one batch"
  velm -e shadow -i "$dir"/*.deb || fail "velm -e shadow -i $*"
  step "velm list"
  list=$(velm list) || fail "velm list"
  printf '%s\n' "$list"
  for pkg in "$@"; do
    grep -q "^$pkg[[:space:]].*[[:space:]]shadow[[:space:]]*$" <<<"$list" ||
      fail "velm list does not show $pkg in shadow"
  done
}

# exported_entry PACKAGE: the desktop entry velm exported for PACKAGE, checked with
# desktop-file-validate; prints its path.
exported_entry() {
  local entry
  entry=$(grep -l -r --include='*.desktop' -e "^Exec=/usr/bin/velm run $1 " \
    /usr/share/applications | head -n 1 || true)
  [ -n "$entry" ] || fail "no exported desktop entry of $1 in /usr/share/applications"
  desktop-file-validate "$entry" || fail "$entry is not a valid desktop entry"
  printf '%s\n' "$entry"
}

# start_from_entry ENTRY ARG...: runs the entry's Exec line as a desktop does (field codes
# dropped, split as the shell splits), with ARG... added; prints what the program printed.
start_from_entry() {
  local exec_line
  exec_line=$(sed -n 's/^Exec=//p' "$1" | head -n 1)
  shift
  eval "set -- $(printf '%s' "$exec_line" | sed 's/ *%[fFuUdDnNickvm]//g') \"\$@\""
  printf '$ %s\n' "$*" >&2
  "$@" </dev/null
}

# real_remove DIR PACKAGE...: purges each PACKAGE with velm -P (in the order given), checks that
# velm list no longer shows them and that the host's listing is the one of before the install.
real_remove() {
  local dir=$1 pkg list
  shift
  for pkg in "$@"; do
    step "velm -P $pkg"
    velm -P "$pkg" || fail "velm -P $pkg"
  done
  list=$(velm list) || fail "velm list"
  for pkg in "$@"; do
    ! grep -q "^$pkg[[:space:]]" <<<"$list" || fail "velm list still shows $pkg"
  done
  step "the host as it was"
  host_listing >"$dir/host-after"
  diff -u "$dir/host-before" "$dir/host-after" || fail "the host differs from before (above)"
}

# copy_both_ways ENV DIR: a file and a tree (made in DIR) copied into ENV's /root, read there
# through velm run, and copied back out.
copy_both_ways() {
  local env=$1 work=$2 out
  printf 'a file from the host\n' >"$work/file"
  mkdir -p "$work/tree/inner"
  printf 'one\n' >"$work/tree/top"
  printf 'two\n' >"$work/tree/inner/deep"
  step "velm cp of a file and a tree into $env"
  velm cp "$work/file" "$env:/root/velm-row-file" || fail "velm cp into $env"
  velm cp "$work/tree" "$env:/root/velm-row-tree" || fail "velm cp of a tree into $env"
  out=$(velm run "$env" cat /root/velm-row-file /root/velm-row-tree/inner/deep </dev/null) ||
    fail "velm run $env cat failed"
  printf '%s\n' "$out"
  [ "$out" = $'a file from the host\ntwo' ] || fail "$env does not hold what was copied in"
  [ ! -e /root/velm-row-file ] && [ ! -e /root/velm-row-tree ] ||
    fail "the copy into $env reached the host's /root"

  step "velm cp of the file and the tree out of $env"
  velm cp "$env:/root/velm-row-file" "$work/$env-file" || fail "velm cp out of $env"
  velm cp "$env:/root/velm-row-tree" "$work/$env-tree" || fail "velm cp of a tree out of $env"
  cmp "$work/file" "$work/$env-file" || fail "the file copied out of $env differs"
  diff -r "$work/tree" "$work/$env-tree" || fail "the tree copied out of $env differs"
}

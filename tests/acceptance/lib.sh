# Helpers of the acceptance rows, sourced by their scripts: steps, failures, and small application
# packages installed into "shadow" the way a user installs them.

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# app_deb NAME DIR [PROGRAM]: DIR/NAME.deb, holding the shell program /usr/bin/NAME (PROGRAM's
# text, by default one that prints "NAME ran"); prints the file's path.
app_deb() {
  local name=$1 dir=$2 program=${3:-}
  local stage=$dir/stage-$name
  mkdir -p "$stage/DEBIAN" "$stage/usr/bin"
  printf 'Package: %s\nVersion: 1.0\nArchitecture: all\nMaintainer: velm rows <rows@velm.invalid>\nDescription: an acceptance row'"'"'s program\n' \
    "$name" >"$stage/DEBIAN/control"
  printf '%s\n' "${program:-#!/bin/sh
echo $name ran}" >"$stage/usr/bin/$name"
  chmod 0755 "$stage/usr/bin/$name"
  dpkg-deb --root-owner-group --build "$stage" "$dir/$name.deb" >/dev/null
  printf '%s\n' "$dir/$name.deb"
}

# shadow_with DEB...: builds "shadow" and installs the packages into it with velm.
shadow_with() {
  velm -b shadow || fail "velm -b shadow"
  velm -e shadow -i "$@" || fail "velm -e shadow -i $*"
}

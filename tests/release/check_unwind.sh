#!/bin/bash
# scripts/check-unwind on a program that loses its exception and on the same program built
# without hot/cold splitting, both linked with lld as the tree is; and its refusals of what is
# no ELF binary.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
work=$(mktemp -d /tmp/velm-check-unwind.XXXXXX)
trap 'rm -rf "$work"' EXIT
check="$release_top/scripts/check-unwind"

# flags | the program's exit | check-unwind's exit | a word of its report
rows=(
  "-freorder-blocks-and-partition|134|1|hides it"
  "-fno-reorder-blocks-and-partition|1|0|"
)
for row in "${rows[@]}"; do
  IFS='|' read -r flags want_run want_check word <<<"$row"
  g++ -std=c++20 -O2 $flags -fuse-ld=lld -o "$work/prog" "$(dirname "$0")/unwind_fixture.cpp"
  status=$(sh -c '"$0" >/dev/null 2>&1; echo $?' "$work/prog")
  [ "$status" = "$want_run" ] || fail "$flags: the program exits $status, expected $want_run"
  status=0
  out=$("$check" "$work/prog") || status=$?
  [ "$status" = "$want_check" ] || fail "$flags: check-unwind exits $status: $out"
  [ -z "$word" ] || grep -q "$word" <<<"$out" || fail "$flags: no '$word' in: $out"
  # A directory stands for the ELF files below it; other files there are skipped.
  mkdir -p "$work/tree/bin"
  cp "$work/prog" "$work/tree/bin/prog"
  echo '#!/bin/sh' >"$work/tree/bin/script"
  status=0
  "$check" "$work/tree" >/dev/null || status=$?
  [ "$status" = "$want_check" ] || fail "$flags: check-unwind on a tree exits $status"
  rm -rf "$work/tree"
done

# path | why it is refused
refused=(
  "$work/missing|No such file"
  "$(dirname "$0")/lib.sh|not an ELF file"
  "$work/empty|no ELF executable"
)
mkdir "$work/empty"
for row in "${refused[@]}"; do
  IFS='|' read -r path word <<<"$row"
  status=0
  out=$("$check" "$path" 2>&1) || status=$?
  [ "$status" = 2 ] || fail "$path: check-unwind exits $status, expected 2"
  grep -q "$word" <<<"$out" || fail "$path: no '$word' in: $out"
done
echo PASS

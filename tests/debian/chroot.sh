#!/usr/bin/env bash
# The Debian package as a user gets it, in a clean Debian 12 system: a chroot that debootstrap
# made from Debian's archive (kept under CACHE, so that later runs only unpack it), where
#   apt-get install ./zolt_*.deb      pulls in what the package depends on,
# then zolt --version, man zolt, the bash completion, zolt create/add/ls as an ordinary user and
# udevadm test reading the udev rule, the maintainer scripts reloading and triggering udev; and
# `dpkg -r zolt` must leave the system as it was before the package came (its dependencies
# aside, which apt installed first).
#
#   chroot.sh DEB CACHE WORK
#
# Needs root (chroot, mounts) and debootstrap; fails, naming what is missing, without them.
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: $0 DEB CACHE WORK" >&2; exit 2; }
deb=$(realpath "$1") cache=$(realpath -m "$2") work=$(realpath -m "$3")
fail() { echo "FAIL: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || fail "the chroot test needs root (chroot and mounts); run scripts/test.sh as root"
command -v debootstrap >/dev/null || fail "debootstrap not found (bash scripts/setup.sh debian)"
[[ -f $deb ]] || fail "$deb not found"

# The archive this machine's apt uses, so that the chroot comes from the same place.
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1)
[[ -n $mirror ]] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" { print $2; exit }' /etc/apt/sources.list 2>/dev/null)
mirror=${mirror:-http://deb.debian.org/debian}

base=$cache/bookworm-minbase.tar
if [[ ! -f $base ]]; then
  echo "debootstrap bookworm from $mirror (once; kept in $base)"
  rm -rf "$cache/tree"
  mkdir -p "$cache"
  debootstrap --variant=minbase --include=man-db,bash-completion,udev bookworm "$cache/tree" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || { tail -n 20 "$cache/debootstrap.log"; fail "debootstrap failed"; }
  tar -C "$cache/tree" -cf "$base.part" . && mv "$base.part" "$base"
  rm -rf "$cache/tree"
fi

root=$work/root
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[i]}" 2>/dev/null || true; done
  # Never into the machine's own /dev, /proc or /sys: nothing is removed while anything is still
  # mounted below the chroot, and never across a file system's edge.
  if grep -q " $root/" /proc/mounts; then
    echo "chroot.sh: $root still has mounts; left in place" >&2
  else
    rm -rf --one-file-system "$root"
  fi
}
trap cleanup EXIT
grep -q " $root/" /proc/mounts && fail "$root still has mounts from an earlier run"
rm -rf --one-file-system "$root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
for fs in proc sys dev; do
  mount --rbind "/$fs" "$root/$fs" && mount --make-rslave "$root/$fs"
  mounted+=("$root/$fs")
done
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

cp "$deb" "$root/tmp/"
name=$(basename "$deb")
in_root apt-get -qq update >/dev/null || fail "apt-get update in the chroot"

# What the system holds before the package: its dependencies are installed first, so that what
# is left after the purge can be compared with this.
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run -o -path /var/lib/dpkg \
    -o -path /var/lib/apt -o -path /var/cache -o -path /var/log -o -path /home -o -path /root \) -prune -o -print | sort
}
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g')
# shellcheck disable=SC2086 # a list of package names
in_root apt-get -qq install -y --no-install-recommends $depends >/dev/null || fail "installing the dependencies: $depends"
# The ordinary user, and the group the udev rule names, exist before the package.
in_root useradd -m -s /bin/bash tester
before=$(snapshot)

# No udev daemon runs in a chroot: a socket where udevd listens and an udevadm that notes its
# calls stand in for it while the maintainer scripts run, to see that they reload and trigger.
# The stand-in is mounted over the real udevadm, so that the file list stays the same.
udev_stand_in() {
  mkdir -p "$root/run/udev"
  in_root perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die; bind($s, pack_sockaddr_un("/run/udev/control")) or die'
  printf '#!/bin/sh\necho "udevadm $*" >>/tmp/udevadm.log\n' >"$work/udevadm"
  chmod 755 "$work/udevadm"
  mount --bind "$work/udevadm" "$root/usr/bin/udevadm"
  mounted+=("$root/usr/bin/udevadm")
  : >"$root/tmp/udevadm.log"
}
udev_calls() {
  umount "$root/usr/bin/udevadm"
  unset 'mounted[${#mounted[@]}-1]'
  rm -f "$root/run/udev/control"
  cat "$root/tmp/udevadm.log"
}
expect_udev_calls() {
  local when=$1 calls=$2
  grep -q '^udevadm control --reload-rules$' <<<"$calls" && grep -q '^udevadm trigger .*--subsystem-match=scsi_generic' <<<"$calls" ||
    fail "$when did not reload and trigger udev's rules: '$calls'"
  echo "$when: $(tr '\n' ';' <<<"$calls")"
}

echo "== apt-get install ./$name"
udev_stand_in
in_root apt-get install -y "/tmp/$name" || fail "apt-get install of the package"
expect_udev_calls "the install" "$(udev_calls)"

echo "== zolt --version"
version=$(in_root zolt --version) || fail "zolt --version"
echo "$version"
expected=$(dpkg-deb -f "$deb" Version | sed 's/-[0-9]*$//; s/~/-/')
[[ $version == "zolt $expected (zoltapi $expected)" ]] || fail "zolt --version says '$version', the package is $expected"

echo "== man zolt"
page=$(in_root env MANWIDTH=80 man -P cat zolt 2>&1) || fail "man zolt: $page"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -q "^$section" <<<"$page" || fail "man zolt has no $section section"
done
long=$(awk 'length > 80' <<<"$page" | wc -l)
((long == 0)) || fail "man zolt has $long lines past 80 columns"
echo "$(wc -l <<<"$page") lines, every section, none past 80 columns"

echo "== bash completion"
# The completion as an interactive bash loads it (bash-completion finds it by the command's name).
completion=$(in_root bash -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader zolt
  complete -p zolt
  reply() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
            COMPREPLY=(); _zolt zolt "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; printf "<%s>" "${COMPREPLY[@]}"; echo; }
  reply zolt ""
  reply zolt create x.img --preset ""
  reply zolt --transport ""
') || fail "the completion did not load: $completion"
echo "$completion"
grep -q '^complete -F _zolt zolt' <<<"$completion" || fail "no completion for zolt"
grep -q '<add>' <<<"$(sed -n 2p <<<"$completion")" || fail "the commands are not completed"
[[ $(sed -n 3p <<<"$completion") == *'<small>'*'<realistic>'* ]] || fail "--preset's values are not completed"
[[ $(sed -n 4p <<<"$completion") != *'<add>'* ]] || fail "commands are offered after --transport"

echo "== zolt as an ordinary user"
in_root su - tester -c 'set -e
  printf "one file" >a.txt
  zolt create d.img --preset small
  zolt --image d.img add a.txt
  zolt --image d.img ls' || fail "zolt create/add/ls as an ordinary user"
listing=$(in_root su - tester -c 'zolt --image d.img ls --json')
[[ $listing == *'"size":8'* ]] || fail "zolt ls shows '$listing'"

echo "== udevadm test"
test_output=$(in_root udevadm test --action=add /class/mem/null 2>&1 || true)
grep -q "/usr/lib/udev/rules.d/60-zoltapi.rules" <<<"$test_output" ||
  fail "udevadm test did not read 60-zoltapi.rules: $(grep -i 'rules' <<<"$test_output" | head -n 5)"
echo "udevadm test read /usr/lib/udev/rules.d/60-zoltapi.rules"

echo "== dpkg -r zolt"
udev_stand_in
in_root dpkg -r zolt || fail "dpkg -r zolt"
expect_udev_calls "the removal" "$(udev_calls)"
after=$(snapshot)
left=$(diff <(echo "$before") <(echo "$after") || true)
[[ -z $left ]] || fail "dpkg -r left the system changed:
$left"
in_root dpkg --purge zolt >/dev/null || fail "dpkg --purge zolt"
[[ -z $(in_root dpkg -l zolt 2>/dev/null | grep '^[a-z][a-z] *zolt') ]] || fail "dpkg still knows zolt after the purge"
echo "the package came and went, and left nothing behind"

#!/usr/bin/env bash
# Runs a command as an ordinary user: as itself when it is one, else (root, as in CI) as nobody,
# with the programs it needs copied where nobody may read them, since a build tree below a root
# home is closed to other users. The device nodes such a user may open are what the tests prove.
#
#   as_user.sh PROGRAM [ARG...]     ZOLT_AS_USER_FILES: more files to copy beside the programs
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
  exec "$@"
fi
user=nobody
dir=$(mktemp -d /tmp/zolt-as-user.XXXXXX)
trap 'rm -rf "$dir"' EXIT
chmod 755 "$dir"
args=()
for arg in "$@"; do
  if [[ -f $arg && -x $arg && $arg == */* && $arg != /usr/* ]]; then
    cp "$arg" "$dir/" && arg=$dir/$(basename "$arg")
  fi
  args+=("$arg")
done
for file in ${ZOLT_AS_USER_FILES:-}; do
  cp -L "$file" "$dir/"
done
# A zolt copied along is the one the tests run.
[[ -e $dir/zolt ]] && export ZOLT_BINARY=$dir/zolt
chmod -R a+rX "$dir"
cd "$dir"
# Not exec: the trap removes the copies afterwards.
setpriv --reuid="$user" --regid=nogroup --clear-groups --inh-caps=-all -- env HOME="$dir" TMPDIR=/tmp \
  LD_LIBRARY_PATH="$dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" "${args[@]}"

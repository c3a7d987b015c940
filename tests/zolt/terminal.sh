#!/usr/bin/env bash
# zolt in a real terminal (tmux): clear asks before it deletes and does nothing on "n", get
# will not write a binary file's bytes to the terminal but shows a text file.
#
#   bash tests/zolt/terminal.sh ZOLT
set -euo pipefail
zolt=$1
command -v tmux >/dev/null || { echo "terminal.sh: tmux is missing (bash scripts/setup.sh build)" >&2; exit 1; }
work=$(mktemp -d)
socket=zolt-terminal-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
image=$work/device.img
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Runs a shell in a fresh tmux session; commands are typed into it as a person would.
tmux -L "$socket" new-session -d -x 160 -y 40 -s t "env -i PATH=/usr/bin:/bin TERM=xterm bash --norc --noprofile"
screen() { tmux -L "$socket" capture-pane -p -t t; }
type_line() { tmux -L "$socket" send-keys -t t -l "$1"; tmux -L "$socket" send-keys -t t Enter; }
# Waits up to 20 s for the screen to show $1.
wait_for() {
  for _ in $(seq 200); do
    screen | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  fail "the screen never showed '$1'"; screen >&2; return 1
}
count_files() { "$zolt" --image "$image" get --all "$work/count.$1" >/dev/null; ls "$work/count.$1" | wc -l; }

"$zolt" create "$image" >/dev/null
printf 'plain text on the device\n' >"$work/text"
head -c 2000 /dev/urandom >"$work/noise"
"$zolt" --image "$image" add "$work/noise" "$work/text" >/dev/null

# The question, answered no: nothing deleted, a failure status.
type_line "clear; $zolt --image $image clear; echo status=\$?"
wait_for "delete all 2 files on the device? [y/N]"
type_line "n"
wait_for "status=1"
screen | grep -qF "not confirmed; nothing deleted" || fail "no word that nothing was deleted"
[[ $(count_files a) == 2 ]] || fail "answering n deleted files"

# Answered yes: every file gone.
type_line "clear; $zolt --image $image clear; echo status=\$?"
wait_for "delete all 2 files on the device? [y/N]"
type_line "y"
wait_for "status=0"
screen | grep -qF "deleted all 2 files" || fail "no report of the deletion"
[[ $(count_files b) == 0 ]] || fail "answering y left files"

# get on the terminal: binary refused, text shown.
"$zolt" --image "$image" add "$work/noise" "$work/text" >/dev/null
type_line "clear; $zolt --image $image get 0; echo status=\$?"
wait_for "status=1"
screen | grep -qF "file 0 is binary and standard output is a terminal" || fail "get 0 did not refuse the terminal"
type_line "clear; $zolt --image $image get 1; echo status=\$?"
wait_for "status=0"
screen | grep -qF "plain text on the device" || fail "get 1 did not show the text file"

if ((failures)); then
  echo "terminal.sh: $failures failure(s)" >&2
  exit 1
fi
echo "terminal.sh: clear's question and get's refusal on a terminal behave"

#!/usr/bin/env bash
# The man page and the completions the build made from zolt's command line, as a user meets
# them: man fills the page to 80 columns with every section a manual page has; bash completes
# commands, option values (a set, a file, a directory, nothing for a free value) and names with
# spaces whole; zsh reads its script; fish completes the same values.
#
#   manual.sh DIR      DIR: the build's tools/zolt (zolt.1, zolt.bash, _zolt, zolt.fish)
set -euo pipefail
dir=$(realpath "$1")
fail() { echo "FAIL: $*"; exit 1; }
for tool in man zsh fish; do
  command -v $tool >/dev/null || fail "$tool not found (bash scripts/setup.sh debian)"
done

page=$(MANWIDTH=80 man -l "$dir/zolt.1" 2>&1) || fail "man -l zolt.1: $page"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
  grep -q "^$section\$" <<<"$page" || fail "the man page has no $section section"
done
# Every command has its section, with its options.
for command in $(sed -n "s/^complete -c zolt -n __fish_use_subcommand -a \([a-z]*\) .*/\1/p" "$dir/zolt.fish"); do
  grep -q "^   $command\$" <<<"$page" || fail "the man page has no section for $command"
done
grep -q -- "--preset small|realistic" <<<"$page" || fail "the man page does not show create's --preset values"
long=$(awk 'length > 80' <<<"$page")
[[ -z $long ]] || fail "lines past 80 columns:
$long"
echo "man: $(wc -l <<<"$page") lines, every section, none past 80 columns"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/two words" && touch "$scratch/my photo.jpg"
cd "$scratch"
replies=$(bash -c '
  source "$1"
  reply() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
            _zolt zolt "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"; printf "<%s>" "${COMPREPLY[@]}"; echo; }
  reply zolt ""
  reply zolt create x.img --preset ""
  reply zolt --transport ""
  reply zolt add my
  reply zolt backup ""
  reply zolt get --all t
  reply zolt clock --set ""
  reply zolt ls --j
  reply zolt help cl
' bash "$dir/zolt.bash")
echo "$replies"
expect() {
  local line=$1 want=$2 what=$3
  [[ $(sed -n "${line}p" <<<"$replies") == "$want" ]] || fail "bash: $what: $(sed -n "${line}p" <<<"$replies"), not $want"
}
[[ $(sed -n 1p <<<"$replies") == *'<add>'*'<create>'*'<help>'* ]] || fail "bash: the commands are not offered"
expect 2 '<small><realistic>' "--preset's values"
expect 3 '<scsi><usb>' "--transport's values, and no command"
expect 4 '<my photo.jpg>' "a file name with a space, whole"
expect 5 '<two words>' "backup's directory, and only directories"
expect 6 '<two words>' "get --all's directory"
expect 7 '<>' "a free value (clock --set) gets nothing"
expect 8 '<--json>' "ls's options"
expect 9 '<clear><clock>' "help's commands"

zsh -n "$dir/_zolt" || fail "zsh cannot read _zolt"
# fish sorts what it offers and shows each value's description after a tab.
preset=$(fish -c "source '$dir/zolt.fish'; complete -C 'zolt create x.img --preset '" | cut -f1 | tr '\n' ' ')
transport=$(fish -c "source '$dir/zolt.fish'; complete -C 'zolt --transport '" | cut -f1 | tr '\n' ' ')
[[ $preset == "realistic small " && $transport == "scsi usb " ]] || fail "fish offers '$preset' for --preset, '$transport' for --transport"
echo "zsh reads _zolt; fish completes --preset and --transport"

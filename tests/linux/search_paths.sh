#!/usr/bin/env bash
# No ELF object of the build tree or of an installed tree names a library search path that the
# loader would take from the current directory or from wherever the program was started: an
# empty entry (a leading, trailing or doubled ':') or a relative one. Such an entry makes the
# loader look there for every library, so a libz.so.1 in the user's directory would be loaded.
# Nor does an installed object look into the build tree.
#
#   search_paths.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
prefix=$(mktemp -d /tmp/zolt-search-paths.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

bad=0 checked=0
check() {
  local file=$1 paths entry
  # RPATH or RUNPATH, as readelf prints it: "Library runpath: [a:b]".
  paths=$(readelf -d "$file" 2>/dev/null | sed -nE 's/.*Library (rpath|runpath): \[(.*)\]$/\2/p')
  checked=$((checked + 1))
  [[ -z $paths ]] && return 0
  # A trailing ':' would be lost to the read below; mark every entry's end first.
  while IFS= read -r -d ':' entry; do
    if [[ -z $entry ]]; then
      echo "$file: empty entry in \"$paths\" (the current directory)"
      bad=$((bad + 1))
    elif [[ $entry != /* && $entry != '$ORIGIN' && $entry != '$ORIGIN/'* ]]; then
      echo "$file: relative entry \"$entry\" in \"$paths\""
      bad=$((bad + 1))
    elif [[ $file == "$prefix"/* && ($entry == "$build" || $entry == "$build"/*) ]]; then
      echo "$file: installed, but looks into the build tree: \"$entry\""
      bad=$((bad + 1))
    fi
  done <<<"$paths:"
}

while IFS= read -r -d '' file; do
  [[ $(head -c 4 "$file" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] || continue
  check "$file"
done < <(find "$build" "$prefix" -type f \( -perm -u+x -o -name '*.so*' \) -print0)

# The objects a user runs must have been among them.
for name in bin/zolt lib/libzoltapi.so.1 lib/zoltapi/libzoltemu.so lib/zoltapi/libhxbridge.so; do
  if [[ ! -f $prefix/$name ]]; then
    echo "the install made no $name"
    bad=$((bad + 1))
  fi
done
echo "$checked ELF objects checked, $bad bad search path entries"
((bad == 0))

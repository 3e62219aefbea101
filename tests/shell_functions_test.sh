#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Bash keeps one namespace of functions, so a function defined again
# silently replaces the first. Each function of the shell libraries (the
# files that a tracked script sources) is defined once across all of them,
# whichever a script sources together, and a script that sources one of them
# defines none of their names again. Scripts that source no library, and
# scripts apart, may share names: each runs in a bash of its own. It fails
# on a make_fs of cephfs.sh beside scratch_fs.sh's.
#
#   shell_functions_test.sh <source dir>
#
# The scripts are the tracked files that end in .sh or start with a bash
# shebang. A definition is a line `name() {` or `name() (`, maybe indented,
# or a line that starts with `function name`; awk's functions, inside a
# script's quoted program, take that keyword only where indented. A library
# is named by the file name that ends a line `source ...` or `. ...`.
set -euo pipefail
# shellcheck source=lib/outcome.sh
source "$(dirname "$0")/lib/outcome.sh"

(($# == 1)) || fail "usage: $0 <source dir>"
src=$1
need_tools git

listed=$(git -C "$src" ls-files 2>/dev/null) ||
  skip "$src is not a git checkout, so the tracked scripts are unknown"

scripts=()
while IFS= read -r file; do
  [[ -f $src/$file ]] || continue
  if [[ $file == *.sh ]] || head -n 1 "$src/$file" | grep -q '^#!.*bash'; then
    scripts+=("$file")
  fi
done <<<"$listed"
((${#scripts[@]} > 0)) || fail "git lists no shell script in $src"

# The names each script defines, one a line.
defined() {
  sed -nE \
    -e 's/^[[:space:]]*([A-Za-z_][A-Za-z0-9_:.-]*)[[:space:]]*\(\)[[:space:]]*[{(].*/\1/p' \
    -e 's/^function[[:space:]]+([A-Za-z_][A-Za-z0-9_:.-]*).*/\1/p' "$src/$1"
}

# The file names of the libraries each script sources, one a line.
sourced() {
  sed -nE "s/^[[:space:]]*(source|\\.)[[:space:]].*[/\"' ]([A-Za-z0-9_.-]+\\.sh)[\"']?[[:space:]]*\$/\\2/p" \
    "$src/$1"
}

declare -A library=() names=() sources=()
for script in "${scripts[@]}"; do
  names[$script]=$(defined "$script")
  sources[$script]=$(sourced "$script")
done
for script in "${scripts[@]}"; do
  while IFS= read -r name; do
    [[ -n $name ]] || continue
    found=()
    for file in "${scripts[@]}"; do
      [[ ${file##*/} == "$name" ]] && found+=("$file")
    done
    ((${#found[@]} == 1)) ||
      fail "$script sources $name, which is ${#found[@]} of the tracked scripts"
    library[${found[0]}]=1
  done <<<"${sources[$script]}"
done
((${#library[@]} > 0)) || fail "no script sources a library"

twice=()
declare -A home=()
for lib in "${!library[@]}"; do
  while IFS= read -r name; do
    [[ -n $name ]] || continue
    if [[ -n ${home[$name]:-} ]]; then
      twice+=("$name: in ${home[$name]} and in $lib")
    else
      home[$name]=$lib
    fi
  done <<<"${names[$lib]}"
done
for script in "${scripts[@]}"; do
  [[ -z ${library[$script]:-} && -n ${sources[$script]} ]] || continue
  declare -A own=()
  while IFS= read -r name; do
    [[ -n $name ]] || continue
    [[ -z ${home[$name]:-} ]] || twice+=("$name: in ${home[$name]} and in $script")
    [[ -z ${own[$name]:-} ]] || twice+=("$name: twice in $script")
    own[$name]=1
  done <<<"${names[$script]}"
  unset own
done

if ((${#twice[@]} > 0)); then
  printf '%s\n' "${twice[@]}" >&2
  fail "${#twice[@]} shell functions are defined twice where one bash reads both"
fi
echo "the ${#home[@]} functions of the ${#library[@]} shell libraries are each" \
  "defined once, and no script that sources one defines them again"

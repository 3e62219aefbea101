#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# When a document says that a test catches a fault, it names the broken copy
# of mutations/ that shows it, and that copy names the test among those it
# fails (its "# Fails:" lines, which mutations/run holds true). This holds
# each such name of the documents to the entry it stands in:
#
# - in docs/testing.md, a broken copy named in an entry of the index is
#   failed by one of that entry's tests; one named elsewhere there is a
#   gate's ("# Gate:");
# - in any tracked document, a broken copy in the parenthesis after a test's
#   name, as in `FaultTest.TriesAnotherStagingNameWhereOneIsTaken`
#   (`one-staging-attempt`), is failed by that test (or by a test of that
#   family, or of that suite);
# - in docs/design.md, which names broken copies alone ("Caught by"), every
#   such name in backticks is an entry of mutations/;
# - and every entry of mutations/ is named in docs/testing.md or
#   docs/design.md, so that no broken copy runs for a claim nobody makes.
#
# It fails on `flush-version` named in the entry of a test that the copy
# does not name, and on a name in design.md with no entry.
#
#   documented_catches_test.sh <source dir> <build dir>
#
# A broken copy's name is lowercase words joined by "-", in backticks; one
# that ends in "-*" stands for every entry it matches.
set -euo pipefail
# shellcheck source=../tests/lib/outcome.sh
source "$(dirname "$0")/../tests/lib/outcome.sh"
# shellcheck source=../tests/lib/index.sh
source "$(dirname "$0")/../tests/lib/index.sh"

(($# == 2)) || fail "usage: $0 <source dir> <build dir>"
src=$1 build=$2
need_tools git ctest

documents=$(git -C "$src" ls-files -- '*.md' 2>/dev/null) ||
  skip "$src is not a git checkout, so the tracked documents are unknown"
cd "$src"
shopt -s nullglob
entries=(mutations/*.patch)
((${#entries[@]} > 0)) || fail "mutations/ holds no entry"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
suite_of "$build" >"$work/suite"

# The tests that entry $1 of mutations/ fails, one a line, as its "# Fails:"
# lines select them; "gate" where it names a gate.
mkdir "$work/fails"
for entry in "${entries[@]}"; do
  name=$(basename "$entry" .patch)
  {
    while IFS= read -r pattern; do
      selected=$(ctest --test-dir "$build" -N -R "$pattern" 2>&1) ||
        fail "$entry: ctest -N -R $pattern failed: $selected"
      suite_names <<<"$selected"
    done < <(sed -n '/^diff /q; s/^# Fails: //p' "$entry")
    if grep -q '^# Gate: ' "$entry"; then echo gate; fi
  } | LC_ALL=C sort -u >"$work/fails/$name"
done

# Prints "<line><TAB><name>" for each broken copy's name in backticks on
# standard input.
named_copies() {
  grep -no '`[a-z0-9]\+\(-[a-z0-9]\+\)*-[a-z0-9*]\+`' | tr -d '`' |
    sed 's/:/\t/'
}

# The entries of mutations/ that the name $1 stands for, one a line.
copies_of() {
  local file
  for file in "$work/fails"/$1; do
    [[ ! -f $file ]] || basename "$file"
  done
}

problems=()
: >"$work/named"

# The index.
index=docs/testing.md
index_records <"$index" >"$work/records"
while IFS=$'\t' read -r line name; do
  [[ -f $work/fails/$name ]] || continue
  echo "$name" >>"$work/named"
  awk -F'\t' -v at="$line" '$1 == "entry" && $2 <= at && at <= $3 { print $4 }' \
    "$work/records" | LC_ALL=C sort -u >"$work/tests"
  if [[ -s $work/tests ]]; then
    if [[ -z $(LC_ALL=C comm -12 "$work/tests" "$work/fails/$name") ]]; then
      problems+=("$index:$line: $name fails none of the entry's tests \
($(paste -sd ' ' "$work/tests")); it fails: \
$(paste -sd ' ' "$work/fails/$name")")
    fi
  elif ! grep -qx gate "$work/fails/$name"; then
    problems+=("$index:$line: $name is named outside an entry of the index \
and is no gate's")
  fi
done < <(named_copies <"$index")

# A test's name, then broken copies in the parenthesis after it.
mapfile -t tracked <<<"$documents"
awk 'BEGIN { RS = "" }
  {
    text = $0
    gsub(/\n[ \t]*/, " ", text)
    while (match(text, /`[A-Z][A-Za-z0-9_.\/*-]*` \([^()]*\)/)) {
      pair = substr(text, RSTART, RLENGTH)
      text = substr(text, RSTART + RLENGTH)
      test = substr(pair, 2, index(substr(pair, 2), "`") - 1)
      rest = substr(pair, length(test) + 3)
      while (match(rest, /`[a-z0-9]+(-[a-z0-9]+)*-[a-z0-9]+`/)) {
        print FILENAME "\t" test "\t" substr(rest, RSTART + 1, RLENGTH - 2)
        rest = substr(rest, RSTART + RLENGTH)
      }
    }
  }' "${tracked[@]}" >"$work/pairs"
while IFS=$'\t' read -r document test name; do
  [[ -f $work/fails/$name ]] || continue
  prefix=${test%\*}
  while IFS= read -r suite_test; do
    if [[ $suite_test == "$test" || ($test == *'*' &&
      $suite_test == "$prefix"*) || $suite_test == "$test".* ||
      $suite_test == "$test"/* ]]; then
      echo "$suite_test"
    fi
  done <"$work/suite" | LC_ALL=C sort -u >"$work/tests"
  # A name in backticks that is no test, such as RENAME_NOREPLACE.
  [[ -s $work/tests ]] || continue
  if [[ -z $(LC_ALL=C comm -12 "$work/tests" "$work/fails/$name") ]]; then
    problems+=("$document: $test ($name): the broken copy does not name \
that test; it fails: $(paste -sd ' ' "$work/fails/$name")")
  fi
done <"$work/pairs"

# The reasons, which name broken copies alone.
design=docs/design.md
while IFS=$'\t' read -r line name; do
  matched=$(copies_of "$name")
  if [[ -z $matched ]]; then
    problems+=("$design:$line: $name is no entry of mutations/")
  fi
  [[ -z $matched ]] || printf '%s\n' "$matched" >>"$work/named"
done < <(named_copies <"$design")

LC_ALL=C sort -u -o "$work/named" "$work/named"
for entry in "${entries[@]}"; do
  name=$(basename "$entry" .patch)
  grep -qx -- "$name" "$work/named" ||
    problems+=("$entry is named in neither $index nor $design")
done

if ((${#problems[@]} > 0)); then
  printf '%s\n' "${problems[@]}" >&2
  fail "${#problems[@]} broken copies named where they do not hold"
fi
ok "each of the ${#entries[@]} broken copies of mutations/ is named in the \
documents, each where it fails the test it stands beside"

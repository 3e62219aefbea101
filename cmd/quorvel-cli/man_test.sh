#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual page renders without a warning, has the sections a reader looks
# for, tells every message, keeps names and messages whole and leaves no
# justified gaps around them, and names the project's version.
#
#   man_test.sh <page> <version>
set -euo pipefail
# shellcheck source=../../tests/lib/outcome.sh
source "$(dirname "$0")/../../tests/lib/outcome.sh"
page=$1 version=$2
need_tools groff man

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[[ -z "$warnings" ]] || fail "groff warns: $warnings"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$err") ||
  fail "man failed: $(cat "$err")"
[[ ! -s "$err" ]] || fail "man warns: $(cat "$err")"

for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS \
  ENVIRONMENT FILES NOTES EXAMPLES "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done
for message in "No command given" "Invalid command" \
  "Invalid number of arguments" "Invalid user name" "User already exists" \
  "Could not create user: description" \
  "User created but not flushed to disk: description"; do
  grep -qx "       $message" <<<"$text" || fail "no entry for \"$message\""
done
# A name or message broken across lines cannot be copied: each must stand
# whole as often at any width as on one unbounded line.
count() { MANWIDTH=$1 man -l "$page" 2>/dev/null | grep -oF -- "$2" | wc -l; }
for name in .quorvel-staging- users/.quorvel-staging-\* quorvel-cli \
  "User already exists" "User created but not flushed to disk"; do
  whole=$(count 1000 "$name")
  [[ $whole -gt 0 ]] || fail "\"$name\" is not on the page"
  for width in 60 80 100; do
    [[ $(count $width "$name") -eq $whole ]] ||
      fail "\"$name\" is broken across lines at width $width"
  done
done
# A filled line that was stretched to the margin around a word that cannot
# break shows runs of spaces between its words. A run of three or more
# spaces inside a line stands only where the page set it, in a table, an
# example or a tag beside its text: there the line, up to the word after the
# run, is the same on one unbounded line. The first and last lines, the
# page's header and footer, are spread to the margin by design.
gaps=$(WIDE=$(MANWIDTH=1000 man -l "$page" 2>/dev/null) awk '
  BEGIN { wide = ENVIRON["WIDE"] }
  {
    line = $0
    sub(/^ +/, "", line)
    rest = line
    while (match(rest, /[^ ]   +[^ ]+/)) {
      upto = substr(line, 1, length(line) - length(rest) + RSTART + RLENGTH - 1)
      if (!index(wide, upto)) { print NR + 1 ": " $0; break }
      rest = substr(rest, RSTART + RLENGTH)
    }
  }' < <(sed '1d;$d' <<<"$text"))
[[ -z $gaps ]] || fail "lines stretched into gaps at width 80:
$gaps"
grep -q "^\.TH QUORVEL-CLI 1 [0-9-]* \"quorvel $version\"" "$page" ||
  fail "the page does not name version $version"
echo "renders cleanly"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's table of messages and exit statuses tells what the manual page
# tells: the same messages, each with the same exit status. The page is the
# reference; the README's table is its summary. The README's plain code
# blocks, the layout and the header, are copies of lines the page shows, and
# so is every name and command that its promise quotes.
#
#   readme_man_test.sh <README.md> <manual page>
#
# From the README it reads the table under "## What it says": the second
# column is the line after the header (the first `...` in the cell, or
# "none"), the third the exit status. From the rendered page it reads the
# messages that DIAGNOSTICS names and that each entry of EXIT STATUS lists;
# a status that lists none is the one that says nothing after the header.
set -euo pipefail
# shellcheck source=../../tests/lib/outcome.sh
source "$(dirname "$0")/../../tests/lib/outcome.sh"

(($# == 2)) || fail "usage: $0 <README.md> <manual page>"
readme=$1 page=$2
need_tools man groff
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# The pairs "message<TAB>status" of the README's table, one a line. A
# placeholder such as <description> is compared by its word alone.
readme_pairs() {
  awk -F'|' '
    /^## / { in_section = ($0 == "## What it says"); next }
    !in_section || done { next }
    # The first table of the section, up to its end.
    !/^\|/ { if (row) done = 1; next }
    # The header row, and the row of dashes under it.
    ++row <= 2 { next }
    {
      cell = $3
      if (match(cell, /`[^`]*`/)) {
        message = substr(cell, RSTART + 1, RLENGTH - 2)
      } else if (cell ~ /^ *none *$/) {
        message = ""
      } else {
        print "unreadable message cell: " cell > "/dev/stderr"
        exit 1
      }
      gsub(/[<>]/, "", message)
      status = $4
      gsub(/ /, "", status)
      if (status !~ /^[0-9]+$/) {
        print "unreadable exit status: " $4 > "/dev/stderr"
        exit 1
      }
      print message "\t" status
    }' "$readme" | LC_ALL=C sort -u
}

# The same pairs, as the manual page tells them: each entry under EXIT STATUS
# lists its messages a line each, as DIAGNOSTICS names them. Rendered wide,
# every paragraph is one line, so each further line of an entry is one of
# its messages.
page_pairs() {
  MANWIDTH=1000 man -l "$page" 2>/dev/null | awk '
    /^[A-Z][A-Z ]*$/ { section = $0; previous = ""; next }
    section == "DIAGNOSTICS" {
      # A tag stands at the first indent, with its text at the second one
      # on the next line; a paragraph after the list has no such text.
      if (/^              [^ ]/ && previous != "") tag[previous] = 1
      previous = /^       [^ ]/ ? substr($0, 8) : ""
      next
    }
    section != "EXIT STATUS" { next }
    /^       [0-9]+ / { status = $1; statuses[status] = 1; next }
    /^              [^ ]/ && status != "" {
      message = substr($0, 15)
      listed[message] = 1
      named[status] = 1
      pairs[message "\t" status] = 1
    }
    END {
      for (message in tag) {
        if (!(message in listed)) {
          print "no exit status lists: " message > "/dev/stderr"
        }
      }
      for (message in listed) {
        if (!(message in tag)) {
          print "EXIT STATUS lists what DIAGNOSTICS does not: " message \
            > "/dev/stderr"
        }
      }
      for (pair in pairs) print pair
      for (status in statuses) if (!(status in named)) print "\t" status
    }' | LC_ALL=C sort -u
}

readme_table=$(readme_pairs) || fail "the README's table could not be read"
page_table=$(page_pairs 2>"$errors")
[[ ! -s $errors ]] || fail "$(cat "$errors")"
[[ -n $readme_table ]] || fail "no table of messages under \"## What it says\" in $readme"
[[ -n $page_table ]] || fail "no messages or exit statuses read from $page"

show() { sed 's/^\t/(none)\t/; s/\t/ -> exit status /'; }
if [[ $readme_table != "$page_table" ]]; then
  echo "only in the README:"
  LC_ALL=C comm -23 <(echo "$readme_table") <(echo "$page_table") | show
  echo "only in the manual page:"
  LC_ALL=C comm -13 <(echo "$readme_table") <(echo "$page_table") | show
  fail "the README's table and the manual page disagree"
fi
echo "the README and the manual page agree on every line after the header" \
  "and its exit status ($(wc -l <<<"$page_table") pairs):"
show <<<"$page_table"

# The lines of the README's code blocks that name no language, with the
# folder <name>/ by its word alone, as the page sets it in italics.
readme_copies() {
  awk '
    /^```/ {
      if (open) { open = 0 } else { open = 1; plain = ($0 == "```") }
      next
    }
    open && plain { gsub(/<name>\//, "name/"); print }' "$readme"
}
copies=$(readme_copies)
[[ -n $copies ]] || fail "no plain code block in $readme"
page_lines=$(MANWIDTH=1000 man -l "$page" 2>/dev/null | sed 's/^ *//')
missing=$(grep -vxF -f <(echo "$page_lines") <<<"$copies" || true)
[[ -z $missing ]] || fail "the README shows lines that the manual page does not:
$missing"
echo "every line of the README's plain code blocks stands on the manual page" \
  "($(wc -l <<<"$copies") lines)"

# The names and commands that the README's promise quotes, such as the
# command that makes a users sticky, as the page gives them.
promise_spans() {
  awk '
    /^## / { inside = ($0 == "## The promise"); next }
    inside {
      line = $0
      while (match(line, /`[^`]+`/)) {
        print substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
      }
    }' "$readme" | LC_ALL=C sort -u
}
spans=$(promise_spans)
[[ -n $spans ]] || fail "no quoted name or command under \"## The promise\" in $readme"
page_text=$(MANWIDTH=1000 man -l "$page" 2>/dev/null)
unquoted=$(while IFS= read -r span; do
  grep -qF -- "$span" <<<"$page_text" || echo "$span"
done <<<"$spans")
[[ -z $unquoted ]] || fail "the README's promise quotes what the manual page does not:
$unquoted"
echo "every name and command that the README's promise quotes stands on the" \
  "manual page ($(wc -l <<<"$spans") of them)"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What a user sees has its home on the manual page; where another reference
# document quotes it, the quote is the page's. Checked in each tracked *.md
# but the dated reports (docs/reports/) and the test index, whose entries
# quote the broken copies and test output they catch:
#
# - a message, a code span or "..." that begins as one does (`User already`,
#   `Could not`, ...), is a message the page gives, its description one of
#   the system's (strerror), `...` or `<description>`;
# - a line that shows the header's last line is that line as the page has it;
# - the layout's base.html is written as the page writes it;
# - a command that changes the mode of `users` stands on the page;
# - the staging folders' prefix is the page's.
#
#   documents_man_test.sh <source dir> <manual page>
set -euo pipefail
# shellcheck source=../../tests/lib/outcome.sh
source "$(dirname "$0")/../../tests/lib/outcome.sh"

(($# == 2)) || fail "usage: $0 <source dir> <manual page>"
src=$1 page=$2
need_tools git man perl

documents=$(git -C "$src" ls-files -- '*.md' ':!:docs/reports/*' \
  ':!:docs/testing.md' 2>/dev/null) ||
  skip "$src is not a git checkout, so the tracked documents are unknown"
[[ -n $documents ]] || fail "git lists no document in $src"
page_text=$(MANWIDTH=1000 man -l "$page" 2>/dev/null)
[[ -n $page_text ]] || fail "man renders nothing of $page"

# The page's messages, as DIAGNOSTICS names them: "description" stands for
# the system's text.
mapfile -t messages < <(awk '
  /^[A-Z][A-Z ]*$/ { section = $0; previous = ""; next }
  section == "DIAGNOSTICS" {
    if (/^              [^ ]/ && previous != "") print previous
    previous = /^       [^ ]/ ? substr($0, 8) : ""
  }' <<<"$page_text")
((${#messages[@]} > 0)) || fail "no message read from DIAGNOSTICS of $page"
header=$(grep -m1 -- '- Creates a new user$' <<<"$page_text" | sed 's/^ *//')
[[ -n $header ]] || fail "no header line on $page"
base=$(grep -m1 -o -- '<html>.*</html>' <<<"$page_text")
[[ -n $base ]] || fail "no base.html on $page"
grep -qF -- '.quorvel-staging-' <<<"$page_text" ||
  fail "no .quorvel-staging- prefix on $page"
descriptions=$(perl -MPOSIX -e \
  'for (1 .. 255) { my $s = strerror($_); print "$s\n" if $s !~ /^Unknown/ }')

# Prints "<line><TAB><text>" for each code span and "..." of the Markdown
# on standard input, its line breaks made spaces; fenced blocks count as
# spans of one line each.
quotes() {
  awk '
    # A fenced line leaves an empty line in the text, so that lines count.
    /^```/ { fence = !fence; text = text "\n"; next }
    fence { print NR "\t" $0; text = text "\n"; next }
    { text = text $0 "\n" }
    END {
      line = 1; n = length(text)
      for (i = 1; i <= n; ++i) {
        c = substr(text, i, 1)
        if (c == "\n") { ++line; continue }
        if (c != "`" && c != "\"") continue
        j = index(substr(text, i + 1), c)
        if (!j) continue
        quote = substr(text, i + 1, j - 1)
        start = line
        line += gsub(/\n/, " ", quote)
        print start "\t" quote
        i += j
      }
    }'
}

is_message() {
  local quote=$1 message head
  for message in "${messages[@]}"; do
    if [[ $message == *': description' ]]; then
      head=${message%': description'}
      [[ $quote == "$head: "* ]] || continue
      quote=${quote#"$head: "}
      [[ $quote == '...' || $quote == '<description>' ]] && return 0
      grep -qxF -- "$quote" <<<"$descriptions" && return 0
      return 1
    fi
    [[ $quote == "$message" ]] && return 0
  done
  return 1
}

# The first two words of each message: a quote that begins so claims to be
# one.
starts=()
for message in "${messages[@]}"; do
  starts+=("$(cut -d' ' -f1-2 <<<"$message")")
done

wrong=()
checked=0
while IFS= read -r document; do
  while IFS=$'\t' read -r line quote; do
    for start in "${starts[@]}"; do
      if [[ $quote == "$start"* ]]; then
        ((++checked))
        is_message "$quote" ||
          wrong+=("$document:$line: \"$quote\" is no message of the page")
        break
      fi
    done
    if [[ $quote == *'Creates a new user'* ]]; then
      ((++checked))
      [[ ${quote#"${quote%%[! ]*}"} == "$header" ]] ||
        wrong+=("$document:$line: \"$quote\" is not the header's \"$header\"")
    fi
    if [[ $quote == *'{{content}}'* ]]; then
      ((++checked))
      [[ $quote == *"$base"* ]] ||
        wrong+=("$document:$line: \"$quote\" is not base.html's \"$base\"")
    fi
    if [[ $quote =~ chmod\ .*users ]]; then
      ((++checked))
      grep -qF -- "$quote" <<<"$page_text" ||
        wrong+=("$document:$line: \"$quote\" does not stand on the page")
    fi
  done < <(quotes <"$src/$document")
  # The prefix, wherever it stands.
  while IFS=: read -r line text; do
    ((++checked))
    [[ $text == *.quorvel-staging-* ]] ||
      wrong+=("$document:$line: the staging prefix is .quorvel-staging-: $text")
  done < <(grep -n 'quorvel.staging' "$src/$document" || true)
done <<<"$documents"

((checked > 0)) || fail "no quote of the manual page found in the documents"
if ((${#wrong[@]} > 0)); then
  printf '%s\n' "${wrong[@]}" >&2
  fail "${#wrong[@]} of $checked quotes are not the manual page's"
fi
echo "each of the $checked quotes of the documents is the manual page's"

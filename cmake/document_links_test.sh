#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every link of the documents into the tree reaches something: the file or
# folder it names exists, and an anchor (`design.md#the-flushes`) is a
# heading of that Markdown file, so that a heading renamed or renumbered
# fails here rather than leaving a link that opens at the top of the page.
#
#   document_links_test.sh <source dir>
#
# The documents are the tracked *.md files. A link is `[text](target)`
# outside code spans and fenced blocks; a target with a scheme (https:,
# mailto:) leaves the tree and is not followed. Headings take their anchors
# as GitHub gives them: the text lowercased, each character but ASCII letters,
# digits, `_`, `-` and spaces dropped, each space a `-`, and a repeated
# anchor numbered (-1, -2, ...).
set -euo pipefail
# shellcheck source=../tests/lib/outcome.sh
source "$(dirname "$0")/../tests/lib/outcome.sh"

(($# == 1)) || fail "usage: $0 <source dir>"
src=$1
need_tools git

documents=$(git -C "$src" ls-files -- '*.md' 2>/dev/null) ||
  skip "$src is not a git checkout, so the tracked documents are unknown"
[[ -n $documents ]] || fail "git lists no document in $src"

# Prints "<line><TAB><target>" for each link of the Markdown on standard input.
links() {
  awk '
    { text = text $0 "\n" }
    END {
      # Code holds no link: fenced blocks and code spans become blanks, with
      # their line breaks kept, so that lines still count.
      n = length(text); out = ""; fence = 0; span = 0
      for (i = 1; i <= n; ++i) {
        c = substr(text, i, 1)
        if ((i == 1 || substr(text, i - 1, 1) == "\n") && !span &&
            substr(text, i, 3) == "```") fence = !fence
        if (!fence && c == "`") { span = !span; out = out " "; continue }
        if (fence || span) { out = out (c == "\n" ? "\n" : " "); continue }
        out = out c
      }
      line = 1
      while (match(out, /\[[^]]*\]\([^) \n]*\)/)) {
        before = substr(out, 1, RSTART - 1)
        line += gsub(/\n/, "", before)
        link = substr(out, RSTART, RLENGTH)
        line_of_link = line + gsub(/\n/, "\n", link)
        target = substr(link, index(link, "](") + 2)
        target = substr(target, 1, length(target) - 1)
        print line_of_link "\t" target
        out = substr(out, RSTART + RLENGTH)
        # The lines of the link itself are counted with what follows it.
        line = line_of_link
      }
    }'
}

# Prints the anchors of the headings of the Markdown file named.
anchors() {
  awk '
    /^```/ { fence = !fence; next }
    fence || !/^#+ / { next }
    {
      heading = $0
      sub(/^#+ +/, "", heading)
      heading = tolower(heading)
      gsub(/[^a-z0-9_ -]/, "", heading)
      gsub(/ /, "-", heading)
      anchor = heading
      if (seen[heading]++) anchor = heading "-" (seen[heading] - 1)
      print anchor
    }' "$1"
}

broken=()
checked=0
while IFS= read -r document; do
  folder=$(dirname "$document")
  while IFS=$'\t' read -r line target; do
    [[ -n $target ]] || continue
    [[ ! $target =~ ^[a-zA-Z][a-zA-Z0-9+.-]*: ]] || continue
    ((++checked))
    file=${target%%#*}
    anchor=
    [[ $target != *'#'* ]] || anchor=${target#*#}
    if [[ -z $file ]]; then
      path=$src/$document
    else
      path=$src/$folder/$file
    fi
    if [[ ! -e $path ]]; then
      broken+=("$document:$line: ($target): no ${file} in the tree")
    elif [[ -n $anchor ]]; then
      if [[ $path != *.md ]]; then
        broken+=("$document:$line: ($target): an anchor into a file that \
is not Markdown")
      elif ! anchors "$path" | grep -qxF -- "$anchor"; then
        broken+=("$document:$line: ($target): no heading of ${file:-this \
file} has the anchor #$anchor")
      fi
    fi
  done < <(links <"$src/$document")
done <<<"$documents"

((checked > 0)) || fail "no link into the tree found in the documents"
if ((${#broken[@]} > 0)); then
  printf '%s\n' "${broken[@]}" >&2
  fail "${#broken[@]} of the $checked links into the tree reach nothing"
fi
echo "each of the $checked links of the documents into the tree reaches \
its file and heading"

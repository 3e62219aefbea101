# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Reads docs/testing.md, the suite's index, and the names of the suite as
# ctest lists them. Sourced by the checks of the documents.

[[ -z ${_index_sourced:-} ]] || return 0
readonly _index_sourced=1

# The suite's names as the index gives them. gtest_discover_tests ends the
# name of a parameterized test with its value ("  # GetParam() = true"),
# which the index leaves out.
suite_names() {
  sed -n 's/^ *Test *#[0-9]*: //p' | sed 's/  # GetParam() = .*$//' |
    LC_ALL=C sort
}

# Reads the index, docs/testing.md, and prints one record a line, its fields
# split by tabs:
#   entry <first line> <last line> <test name>   a name an entry indexes
#   family <first line> <pattern> <rows>...       a family and the rows it lists
#   section <first line> <last line>              a heading and all below it
#   paragraph <first line> <last line>
#   mention <line> <name>                         a test's name in backticks
#   error <line> <message>
# An entry is a list item that begins with a name in backticks; it indexes
# the names it begins with, joined by ", " or "and". A name that ends in `*`
# is a family: the parenthesis after it lists its rows up to its first `;`
# or `)`, each standing for the `*`, as in `CrashStates.*` (ext4, xfs; ...).
index_records() {
  awk '
    function emit_entry(   text, pos, name, rows, i, c, depth, row, k,
                           nrows, list, family) {
      text = item
      pos = 3
      while (substr(text, pos, 1) == "`") {
        i = index(substr(text, pos + 1), "`")
        if (!i) { print "error\t" item_start "\tan unclosed name"; return }
        name = substr(text, pos + 1, i - 1)
        pos += i + 1
        rows = ""
        if (substr(text, pos, 2) == " (") {
          # The parenthesis, with the links inside it.
          depth = 0
          for (k = pos + 1; k <= length(text); ++k) {
            c = substr(text, k, 1)
            if (c == "(") ++depth
            if (c == ")" && --depth == 0) break
          }
          rows = substr(text, pos + 2, k - pos - 2)
          sub(/[;)].*/, "", rows)
          pos = k + 1
        }
        if (name ~ /\*/) {
          if (name !~ /^[^*]+\*$/) {
            print "error\t" item_start "\t" name ": a family ends in its one *"
          } else if (rows == "") {
            print "error\t" item_start "\t" name \
              ": a family lists its rows in (...) after it"
          } else {
            nrows = split(rows, list, /,/)
            family = "family\t" item_start "\t" name
            for (k = 1; k <= nrows; ++k) {
              row = list[k]
              gsub(/^ +| +$/, "", row)
              sub(/^and /, "", row)
              if (row == "" || row ~ /[ `]/) {
                print "error\t" item_start "\t" name ": an unreadable row [" \
                  row "]"
                continue
              }
              family = family "\t" row
              expanded[++nexpanded] = substr(name, 1, length(name) - 1) row
            }
            print family
          }
        } else if (name ~ /^[A-Za-z][A-Za-z0-9_.\/-]*$/) {
          expanded[++nexpanded] = name
        } else {
          print "error\t" item_start "\t" name ": not a test name"
        }
        if (substr(text, pos, 3) == ", `") pos += 2
        else if (substr(text, pos, 7) == ", and `") pos += 6
        else if (substr(text, pos, 6) == " and `") pos += 5
        else break
      }
      for (k = 1; k <= nexpanded; ++k)
        print "entry\t" item_start "\t" item_end "\t" expanded[k]
      nexpanded = 0
    }
    function end_item() {
      if (in_item) emit_entry()
      in_item = 0
    }
    function end_paragraph() {
      if (paragraph_start) print "paragraph\t" paragraph_start "\t" NR - 1
      paragraph_start = 0
    }
    /^```/ { fence = !fence; end_item(); next }
    fence { next }
    /^#+ / {
      end_item(); end_paragraph()
      level = index($0, " ") - 1
      # Each open heading of this level or deeper ends above this one.
      for (l = level; l <= 6; ++l) {
        if (open[l]) print "section\t" open[l] "\t" NR - 1
        open[l] = 0
      }
      open[level] = NR
      next
    }
    /^$/ { end_item(); end_paragraph(); next }
    {
      if (!paragraph_start) paragraph_start = NR
      line = $0
      while (match(line, /`[^`]*`/)) {
        token = substr(line, RSTART + 1, RLENGTH - 2)
        if (token ~ /^[A-Z][A-Za-z0-9_.\/*-]*$/)
          print "mention\t" NR "\t" token
        line = substr(line, RSTART + RLENGTH)
      }
    }
    /^- `/ {
      end_item()
      in_item = 1; item_start = item_end = NR; item = $0
      next
    }
    /^- / { end_item(); next }
    in_item && /^  / { item = item " " substr($0, 3); item_end = NR; next }
    { end_item() }
    END {
      end_item(); end_paragraph()
      for (l = 1; l <= 6; ++l) if (open[l]) print "section\t" open[l] "\t" NR
    }'
}

# Prints the names of the suite that build folder $1 holds, sorted, or fails
# where ctest lists none.
suite_of() {
  local listing
  listing=$(ctest --test-dir "$1" -N 2>&1) || fail "ctest -N failed: $listing"
  [[ $listing == *"Test"*"#"* ]] || fail "ctest --test-dir $1 -N lists no test"
  suite_names <<<"$listing"
}

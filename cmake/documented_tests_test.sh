#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/testing.md is the suite's index, and each command of the documents
# that runs a part of the suite, such as `ctest --test-dir build -R
# 'CrashStates'`, selects exactly the tests it claims. The index names each
# test that `ctest -N` lists in one entry, and no name that is not a test, so
# that a new, renamed or dropped test fails here until the index says so.
# Its grammar, and what a command claims, are at index_records and claim.
# A command outside docs/testing.md fails: its place is beside its tests.
#
#   documented_tests_test.sh <source dir> <build dir>
#
# The documents are the tracked *.md files and the manual page, as git lists
# them. In Markdown a command counts inside a code span or a fenced block; the
# manual page is read as man renders it, on unbounded lines. Each `ctest` is
# read up to the end of its span or line (a line ending in a backslash goes
# on), or to an unquoted `&&`, `;`, `|` or `)`, with the shell's quoting: '...'
# and "..." hold spaces and `|`, and a backslash keeps the next character.
# Its -R/--tests-regex and -E/--exclude-regex are then given to
# `ctest --test-dir <build dir> -N`, whatever folder the document names; a
# command with neither runs the whole suite and is not checked. What it
# selects is compared with what ctest selects for the claimed names alone,
# which takes the fixtures they need as well.
set -euo pipefail
# shellcheck source=../tests/lib/outcome.sh
source "$(dirname "$0")/../tests/lib/outcome.sh"

(($# == 2)) || fail "usage: $0 <source dir> <build dir>"
src=$1 build=$2
need_tools git ctest man

documents=$(git -C "$src" ls-files -- '*.md' '*.1' 2>/dev/null) ||
  skip "$src is not a git checkout, so the tracked documents are unknown"
[[ -n $documents ]] || fail "git lists no document in $src"

# Prints, for each ctest command of the text on standard input, one line:
# "<line><TAB><option><TAB><pattern>..." with its selecting options and their
# patterns unquoted. `markdown` is 1 where only code counts.
commands() {
  awk -v markdown="$1" -v sq="'" '
    function flush_token() {
      if (have) { tokens[++ntokens] = token }
      token = ""; have = 0
    }
    function end_command(   i, out, opt, value) {
      flush_token()
      out = ""
      for (i = 2; i <= ntokens; ++i) {
        opt = tokens[i]
        value = ""
        if (opt ~ /^--(tests|exclude)-regex=/) {
          value = substr(opt, index(opt, "=") + 1)
          opt = substr(opt, 1, index(opt, "=") - 1)
        } else if (opt ~ /^(-R|-E|--tests-regex|--exclude-regex)$/ &&
                   i < ntokens) {
          value = tokens[++i]
        } else {
          continue
        }
        if (opt == "--tests-regex") opt = "-R"
        if (opt == "--exclude-regex") opt = "-E"
        out = out "\t" opt "\t" value
      }
      if (out != "") print start_line out
      in_command = 0; ntokens = 0
    }
    { text = text $0 "\n" }
    END {
      line = 1; fence = 0; span = 0; quote = ""; in_command = 0
      n = length(text)
      for (i = 1; i <= n; ++i) {
        c = substr(text, i, 1)
        at_line_start = (i == 1 || substr(text, i - 1, 1) == "\n")
        if (markdown && at_line_start && !span &&
            substr(text, i, 3) == "```") {
          if (in_command) end_command()
          fence = !fence
          while (i <= n && substr(text, i, 1) != "\n") ++i
          ++line
          continue
        }
        code = !markdown || fence || span
        if (in_command) {
          if (quote == sq) {
            if (c == sq) quote = ""; else token = token c
            if (c == "\n") ++line
            continue
          }
          if (quote == "\"") {
            if (c == "\\" && index("\"\\$`", substr(text, i + 1, 1))) {
              token = token substr(text, ++i, 1)
            } else if (c == "\"") {
              quote = ""
            } else {
              token = token c
            }
            if (c == "\n") ++line
            continue
          }
          if (c == "\\" && substr(text, i + 1, 1) == "\n") {
            flush_token(); ++i; ++line; continue
          }
          if (c == "\\") { token = token substr(text, ++i, 1); have = 1; continue }
          if (c == sq || c == "\"") { quote = c; have = 1; continue }
          if (c == "`" && markdown && span) { end_command(); span = 0; continue }
          if (c == "\n" && !span) { end_command(); ++line; continue }
          if (c == ";" || c == "|" || c == ")" ||
              (c == "&" && substr(text, i + 1, 1) == "&")) {
            end_command(); --i; continue
          }
          if (c == " " || c == "\t" || c == "\n") {
            flush_token()
            if (c == "\n") ++line
            continue
          }
          token = token c; have = 1
          continue
        }
        if (c == "\n") { ++line; continue }
        if (markdown && !fence && c == "`") { span = !span; continue }
        if (code && substr(text, i, 5) == "ctest" &&
            (i == 1 || substr(text, i - 1, 1) ~ /[ \t\n`(;|&]/) &&
            substr(text, i + 5, 1) ~ /[ \t\n]/) {
          in_command = 1; start_line = line; ntokens = 0
          token = "ctest"; have = 1; i += 4
        }
      }
      if (in_command) end_command()
    }'
}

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

# Prints the lines that one sorted list has and the other has not, as
# "  <first name> only: ..." and "  <second name> only: ...".
differences() {
  comm -23 "$2" "$4" | sed "s/^/  $1 only: /"
  comm -13 "$2" "$4" | sed "s/^/  $3 only: /"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
listing=$(ctest --test-dir "$build" -N 2>&1) ||
  fail "ctest -N failed: $listing"
suite_names <<<"$listing" >"$work/suite"
[[ -s $work/suite ]] || fail "ctest --test-dir $build -N lists no test"

index=docs/testing.md
[[ -f $src/$index ]] || fail "no $index in $src"
index_records <"$src/$index" >"$work/records"
problems=()
while IFS=$'\t' read -r line message; do
  problems+=("$index:$line: $message")
done < <(sed -n 's/^error\t//p' "$work/records")

# Every test is indexed once, and every name of the index is a test.
awk -F'\t' '$1 == "entry" { print $4 }' "$work/records" | LC_ALL=C sort \
  >"$work/indexed"
while IFS= read -r name; do
  problems+=("$index names $name in more than one entry")
done < <(uniq -d "$work/indexed")
LC_ALL=C sort -u -o "$work/indexed" "$work/indexed"
while IFS= read -r name; do
  problems+=("$index has no entry for the test $name")
done < <(comm -23 "$work/suite" "$work/indexed")
while IFS= read -r name; do
  problems+=("$index names $name, which is no test of this build")
done < <(comm -13 "$work/suite" "$work/indexed")

# A family's pattern takes exactly the rows it lists.
while IFS=$'\t' read -r -a fields; do
  line=${fields[1]} pattern=${fields[2]}
  prefix=${pattern%\*}
  printf '%s\n' "${fields[@]:3}" | sed "s|^|$prefix|" | LC_ALL=C sort -u \
    >"$work/rows"
  while IFS= read -r name; do
    [[ $name != "$prefix"* ]] || echo "$name"
  done <"$work/suite" >"$work/matched"
  if ! cmp -s "$work/rows" "$work/matched"; then
    problems+=("$index:$line: $pattern does not take exactly its rows:
$(differences listed "$work/rows" suite "$work/matched")")
  fi
done < <(grep $'^family\t' "$work/records")

# What a selector of the index claims: the tests of the entry it stands in;
# outside an entry, the tests its paragraph names, or where it names none,
# those of every entry under its heading.
claim() {
  local at=$1
  awk -F'\t' -v at="$at" '
    FILENAME != ARGV[2] { test[$0] = 1; next }
    { record[++n] = $0 }
    $1 == "entry" && $2 <= at && at <= $3 { inside[$4] = 1; found = 1 }
    $1 == "section" && $2 <= at && at <= $3 && $2 > best_start {
      best_start = $2; best_end = $3
    }
    $1 == "paragraph" && $2 <= at && at <= $3 { para_start = $2; para_end = $3 }
    END {
      if (found) { for (name in inside) print name; exit }
      for (i = 1; i <= n; ++i) {
        split(record[i], f, "\t")
        if (f[1] == "mention" && para_start <= f[2] && f[2] <= para_end &&
            f[3] in test) {
          print f[3]; found = 1
        }
      }
      if (found) exit
      for (i = 1; i <= n; ++i) {
        split(record[i], f, "\t")
        if (f[1] == "entry" && best_start <= f[2] && f[2] <= best_end)
          print f[4]
      }
    }' "$work/suite" "$work/records" | LC_ALL=C sort -u
}

checked=0
while IFS= read -r document; do
  path=$src/$document
  if [[ $document == *.1 ]]; then
    found=$(LC_ALL=C MANWIDTH=1000 man -l "$path" 2>/dev/null | commands 0)
  else
    found=$(commands 1 <"$path")
  fi
  while IFS=$'\t' read -r -a fields; do
    ((${#fields[@]} > 0)) || continue
    line=${fields[0]}
    args=("${fields[@]:1}")
    shown=ctest
    for ((i = 0; i < ${#args[@]}; i += 2)); do
      shown+=" ${args[i]} ${args[i + 1]@Q}"
    done
    ((++checked))
    if [[ $document != "$index" ]]; then
      problems+=("$document:$line: $shown: a selector belongs in $index, \
beside the tests it claims; link there")
      continue
    fi
    listed=$(ctest --test-dir "$build" -N "${args[@]}" 2>&1) ||
      fail "ctest -N ${args[*]} failed: $listed"
    suite_names <<<"$listed" >"$work/selected"
    claim "$line" >"$work/named"
    if [[ ! -s $work/named ]]; then
      problems+=("$document:$line: $shown claims no test: give it in an \
entry, under a heading with entries, or in a paragraph that names its tests")
      continue
    fi
    # With the fixtures that ctest adds to the tests claimed, as it does to
    # any selection.
    exact=$(sed 's/[][\\.^$*+?{}|()]/\\&/g' "$work/named" | paste -sd '|')
    listed=$(ctest --test-dir "$build" -N -R "^($exact)(  # .*)?\$" 2>&1) ||
      fail "ctest -N of the claimed tests failed: $listed"
    suite_names <<<"$listed" >"$work/claimed"
    if cmp -s "$work/selected" "$work/claimed"; then
      echo "$document:$line: $shown selects the tests it claims \
($(wc -l <"$work/claimed"))"
    else
      problems+=("$document:$line: $shown selects other tests than it claims:
$(differences selected "$work/selected" claimed "$work/claimed")")
    fi
  done <<<"$found"
done <<<"$documents"

((checked > 0)) || fail "no ctest -R or -E command found in the documents"
if ((${#problems[@]} > 0)); then
  printf '%s\n' "${problems[@]}" >&2
  fail "${#problems[@]} faults of the index or its selectors"
fi
echo "$index indexes each of the $(wc -l <"$work/suite") tests once, and \
each of the $checked selectors selects the tests it claims"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# docs/testing.md is the suite's index, and each command of the documents
# that runs a part of the suite, such as `ctest --test-dir build -R
# 'CrashStates'`, selects exactly the tests it claims. The index names each
# test that `ctest -N` lists in one entry, and no name that is not a test, so
# that a new, renamed or dropped test fails here until the index says so.
# Its grammar is at index_records (tests/lib/index.sh), and what a command
# claims at claim.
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
# shellcheck source=../tests/lib/index.sh
source "$(dirname "$0")/../tests/lib/index.sh"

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

# Prints the lines that one sorted list has and the other has not, as
# "  <first name> only: ..." and "  <second name> only: ...".
differences() {
  comm -23 "$2" "$4" | sed "s/^/  $1 only: /"
  comm -13 "$2" "$4" | sed "s/^/  $3 only: /"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
suite_of "$build" >"$work/suite"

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

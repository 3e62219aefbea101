#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every command of the documents that runs a part of the suite, such as
# `ctest --test-dir build -R 'PowerLoss.*xfs'`, selects at least one test of
# this build: a renamed test, or a pattern that never matched, fails here.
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
# command with neither runs the whole suite and is not checked.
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

checked=0
unselecting=()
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
    listed=$(ctest --test-dir "$build" -N "${args[@]}" 2>&1) ||
      fail "ctest -N ${args[*]} failed: $listed"
    total=$(sed -n 's/^Total Tests: //p' <<<"$listed")
    shown=ctest
    for ((i = 0; i < ${#args[@]}; i += 2)); do
      shown+=" ${args[i]} ${args[i + 1]@Q}"
    done
    ((++checked))
    if [[ ${total:-0} -eq 0 ]]; then
      unselecting+=("$document:$line: $shown")
    else
      echo "$document:$line: $shown selects $total"
    fi
  done <<<"$found"
done <<<"$documents"

((checked > 0)) || fail "no ctest -R or -E command found in the documents"
if ((${#unselecting[@]} > 0)); then
  printf '%s\n' "${unselecting[@]/%/ selects no test}" >&2
  fail "${#unselecting[@]} of $checked documented commands select no test"
fi
echo "each of the $checked documented ctest commands selects a test"

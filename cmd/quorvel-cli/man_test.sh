#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manual page renders without a warning, has the sections a reader looks
# for, tells every message, and names the project's version.
#
#   man_test.sh <page> <version>
set -euo pipefail
page=$1 version=$2
for tool in groff man; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[[ -z "$warnings" ]] || fail "groff warns: $warnings"
err=$(mktemp)
trap 'rm -f "$err"' EXIT
text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$err") ||
  fail "man failed: $(cat "$err")"
[[ ! -s "$err" ]] || fail "man warns: $(cat "$err")"

for section in NAME SYNOPSIS DESCRIPTION DIAGNOSTICS "EXIT STATUS" FILES \
  NOTES EXAMPLES; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done
for message in "No command given" "Invalid command" \
  "Invalid number of arguments" "Invalid user name" "User already exists" \
  "Could not create user: description"; do
  grep -qx "       $message" <<<"$text" || fail "no entry for \"$message\""
done
grep -q "^\.TH QUORVEL-CLI 1 [0-9-]* \"quorvel $version\"" "$page" ||
  fail "the page does not name version $version"
echo "renders cleanly"

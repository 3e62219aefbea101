# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# What a test script says of its outcome: each thing it checked, as it
# passes; or it fails, or it skips with its reason (exit 77, which CTest
# counts as skipped). Sourced by plumbing.sh, and
# by the test scripts that need nothing else of it.
#
# CI installs every tool the tests use and runs them as root, so under
# CI=true a skip for a missing tool, module or right would hide a broken
# machine or a missing package: there `skip` fails instead, with its reason.
# A test that does not apply to the build at hand (a build with sanitizers
# is never packaged) says so with `skip_inapplicable`, which skips in CI too.

[[ -z ${_outcome_sourced:-} ]] || return 0
readonly _outcome_sourced=1
readonly SKIP_STATUS=77

# Says what the test checked, in a line a reader understands.
ok() { echo "ok: $*"; }

# Ends the test as failed.
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Ends the test as skipped, with the reason on a line of its own, for what
# this machine lacks; under CI=true, as failed.
skip() {
  [[ ${CI:-} != true ]] || fail "would skip: $*"
  echo "SKIP: $*"
  exit "$SKIP_STATUS"
}

# Ends the test as skipped, also in CI: it does not apply to this build.
skip_inapplicable() {
  echo "SKIP: $*"
  exit "$SKIP_STATUS"
}

# Skips unless every program named is on PATH.
need_tools() {
  local tool missing=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  ((${#missing[@]} == 0)) || skip "missing: ${missing[*]}"
}

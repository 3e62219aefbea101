# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# How a test runs the commands it checks with: with their output shown only
# where they fail, and with none of the test's own descriptors. Sourced by
# plumbing.sh.

# Runs a command with its output kept aside, and shows that output only when
# the command fails.
quietly() {
  local log status=0
  # shellcheck disable=SC2154 # set by cleanup.sh
  log=$(mktemp "$scratch/quietly.XXXXXX")
  "$@" >"$log" 2>&1 || status=$?
  ((status == 0)) || { echo "failed ($status): $*" >&2; cat "$log" >&2; }
  rm -f "$log"
  return "$status"
}

# Closes every descriptor of the calling shell but the standard three, so
# that a command it then runs, under a limit on open files, counts only its
# own. Call it in the subshell that runs the command.
close_all_but_standard_descriptors() {
  local fd
  for fd in /proc/"$BASHPID"/fd/*; do
    fd=${fd##*/}
    ((fd <= 2)) || eval "exec $fd>&-"
  done
}

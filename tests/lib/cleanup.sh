# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The end of a test, which leaves nothing of what it made behind: the undo
# list, run in reverse order when the test ends, also when it fails or is
# interrupted; the scratch folder of the test's own; the test's deadline,
# which leaves it time for that; and the copies of what replays a failure,
# which outlive it. Sourced by plumbing.sh.

_undo=() _on_abort=()

# Registers a command, given as one string, to be run when the test ends;
# the last registered runs first.
on_exit() { _undo+=("$1"); }

# Registers a command to be run first when the test ends neither passed nor
# skipped, while everything it made is still up: it keeps what replays the
# failure.
on_abort() { _on_abort+=("$1"); }

_run_undo() {
  local status=$? i
  trap - EXIT INT TERM HUP
  if ((status != 0 && status != SKIP_STATUS)); then
    for ((i = ${#_on_abort[@]} - 1; i >= 0; i--)); do
      eval "${_on_abort[i]}" || echo "keeping failed: ${_on_abort[i]}" >&2
    done
  fi
  for ((i = ${#_undo[@]} - 1; i >= 0; i--)); do
    eval "${_undo[i]}" || echo "clean-up failed: ${_undo[i]}" >&2
  done
  exit "$status"
}
trap _run_undo EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# A scratch folder of the test's own, removed at the end.
# Its path is resolved, so that it reads as losetup and findmnt report it.
scratch=$(realpath "$(mktemp -d "${TMPDIR:-/tmp}/quorvel-fs-test.XXXXXX")")
on_exit "rm -rf --one-file-system '$scratch'"

# The test's own deadline. CTest kills a test at its TIMEOUT with SIGKILL,
# which no trap sees: its mounts, loop devices and FUSE daemons then stay
# behind, and contend with every later test. So a long test is given
# QUORVEL_TEST_BUDGET, seconds well inside its TIMEOUT, and stops its work by
# itself once they are spent, with time left to clean up; without it, a test
# does all its work however long it takes.
readonly test_budget=${QUORVEL_TEST_BUDGET:-}

# Succeeds once less than the seconds given (0 unless told) are left of the
# test's budget.
out_of_time() {
  [[ -n $test_budget ]] && ((SECONDS + ${1:-0} >= test_budget))
}

# What replays a failure outlives the test: a failed verdict or an abort
# copies it to QUORVEL_KEEP, or else to a folder of its own, named in the
# output and made on first use.
kept=""
_make_keep_folder() {
  [[ -z $kept ]] || return 0
  if [[ -n ${QUORVEL_KEEP:-} ]]; then
    mkdir -p "$QUORVEL_KEEP"
    kept=$(realpath "$QUORVEL_KEEP")
  else
    kept=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-kept.XXXXXX")
  fi
}

# Copies the files given (sparse, images as they are) into the keep folder
# under the name given first, as NAME.FILE's-own-name, and says where they
# are; keeps nothing where the first file is gone.
keep_for_replay() {
  local name=$1 file
  shift
  [[ -e $1 ]] || return 0
  _make_keep_folder
  for file in "$@"; do
    [[ -e $file ]] || continue
    cp --sparse=always "$file" "$kept/$name.${file##*/}"
  done
  echo "kept for replay: $kept/$name.*"
}

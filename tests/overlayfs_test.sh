#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A repository on an overlay, as in a container whose root is one: the lower
# folder holds the repositories' users folders, so that every users a run
# writes to is copied up into the upper at its first change, and the lower,
# upper and work folders are on an image of the test's own of the kind given
# (ext4, ext4-nojournal, xfs or btrfs). Runs race for one name through the
# overlay, and a run is refused a user that only the lower layer holds. What
# a crash leaves on an overlay is the crash-state test's (its overlay rows).
#
# Broken copies it fails on, on every upper: a Rename that takes a refused
# rename for done ("N of 16 runs made alice, not exactly one", N over 1);
# and, but on xfs, which answers a rename onto a folder that is not empty
# EEXIST, which a run takes for "User already exists" anyway, a MoveTo
# without RENAME_NOREPLACE ("said [Could not create user: Directory not
# empty]").
#
# Usage: overlayfs_test.sh <path to quorvel-cli> ext4|ext4-nojournal|xfs|btrfs
# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"
# shellcheck source=lib/shared_repository.sh
source "$(dirname "$0")/lib/shared_repository.sh"

(($# == 2)) ||
  fail "usage: $0 <path to quorvel-cli> ext4|ext4-nojournal|xfs|btrfs"
cli=$(realpath "$1")
kind=$2
need_fs "$kind"
need_overlay

race_rounds=5 race_racers=16

# A user that the lower layer holds is one that exists: the move, which
# renames onto a name the overlay shows, is refused, and the lower user is
# left as it was.
lower_user_is_refused() {
  local run=$scratch/runs/taken
  mkdir -p "$scratch/runs"
  (cd "$ovl/taken" && "$cli" new alice) >"$run.out" 2>"$run.err" &&
    echo 0 >"$run.status" || echo $? >"$run.status"
  expect_run "$run" 1 "User already exists"
  [[ $(tree_state "$ovl/taken/users/alice") == "$lower_alice" ]] ||
    fail "the lower alice looks different through the overlay after the run"
  expect_names_everywhere taken alice
  ok "overlayfs on $kind: new alice, where only the lower layer holds alice, says" \
    "\"User already exists\" and leaves her as she was"
}

umask 022
scratch_up "$kind" upper
lower=$scratch_mnt/lower
mkdir -p "$lower/taken/users"
for ((round = 1; round <= race_rounds; round++)); do
  mkdir -p "$lower/race-$round/users"
done
(cd "$lower/taken" && "$cli" new alice >/dev/null 2>&1) ||
  fail "making the lower alice exited $?"
lower_alice=$(tree_state "$lower/taken/users/alice")
ovl=$scratch/ovl
make_overlay "$lower" "$scratch_mnt/upper" "$scratch_mnt/work" "$ovl"
run_views=("$ovl")
check_views=("$ovl")

lower_user_is_refused
race_for_one_name "overlayfs on $kind" "$race_rounds" "$race_racers"
# The runs went through the overlay: each round's users was copied up, and
# the winner's alice is in the upper.
for ((round = 1; round <= race_rounds; round++)); do
  [[ -d $scratch_mnt/upper/race-$round/users/alice ]] ||
    fail "race-$round: the upper holds no alice"
done
ok "overlayfs on $kind: every round's users was copied up, with alice in the upper"

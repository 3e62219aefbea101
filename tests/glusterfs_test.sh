#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A repository shared by two client machines over GlusterFS: a distributed
# volume of one brick, mounted twice. Its FUSE mount answers
# renameat2(RENAME_NOREPLACE) with EINVAL, so every run here takes the path
# that looks for the user first and then renames plainly.
#
# Usage: glusterfs_test.sh <path to quorvel-cli>
# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"
# shellcheck source=lib/shared_repository.sh
source "$(dirname "$0")/lib/shared_repository.sh"

(($# == 1)) || fail "usage: $0 <path to quorvel-cli>"
cli=$(realpath "$1")
need_root
need_fuse
need_tools glusterd gluster glusterfs mount.glusterfs ip nsenter strace findmnt
# shellcheck source=lib/glusterfs.sh
source "$(dirname "$0")/lib/glusterfs.sh"

umask 022
gluster_up
run_views=("$scratch/a" "$scratch/b")
check_views=("$scratch/a" "$scratch/b")

first_user_from_one_mount glusterfs
same_user_from_the_other_mount glusterfs
fallback_path_on_the_mount glusterfs
race_for_one_name glusterfs 10 32
distinct_names glusterfs 40
killed_runs glusterfs

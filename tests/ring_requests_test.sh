#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# On btrfs the ring flushes the five entries that the run made before the
# move, each once: VERSION, base.html, public, meta and the staging folder.
# The kernel reads a ring's requests from memory, where strace cannot see
# them, so a library preloaded into the dynamically linked command
# (testutil/ring_requests_shim.cc) writes down, before each submission, the
# path that each queued fsync's descriptor stands for. One run beside bob on
# a fresh btrfs must exit 0 with alice whole, after a ring that flushed
# exactly those five paths inside one staging folder of users. A ring that
# flushes the right count of descriptors but the wrong ones (meta twice in
# place of public, mutations/ring-flush-meta-for-public.patch) fails it.
#
# Usage: ring_requests_test.sh QUORVEL_CLI_DYNAMIC RING_REQUESTS_SHIM

# shellcheck source=lib/plumbing.sh
source "$(dirname "$0")/lib/plumbing.sh"

(($# == 2)) || fail "usage: $0 QUORVEL_CLI_DYNAMIC RING_REQUESTS_SHIM"
cli=$(realpath "$1")
shim=$(realpath "$2")
kind=btrfs
need_fs "$kind"
umask 022

scratch_up "$kind" ring
mkdir -p "$scratch_mnt/users"
(cd "$scratch_mnt" && "$cli" new bob) </dev/null >/dev/null 2>&1 ||
  fail "could not make bob"
# The run's folders are on the scratch btrfs; its log is not.
log=$scratch/ring.log
status=0
(
  cd "$scratch_mnt"
  close_all_but_standard_descriptors
  # A sanitized command takes a preload after its runtime.
  ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
    QUORVEL_RING_LOG=$log LD_PRELOAD=$shim "$cli" new alice
) </dev/null >/dev/null 2>"$scratch/stderr" || status=$?
((status == 0)) || fail "the run exited $status: $(tail -n 1 "$scratch/stderr")"
[[ $(manifest "$scratch_mnt/users/alice") == "$(whole_user_manifest)" ]] ||
  fail "alice is not whole"
[[ -s $log ]] || fail "the run flushed nothing through a ring"

staging=$(sed -n 's|^\(.*/users/\.quorvel-staging-[0-9a-f]\{16\}\)$|\1|p' "$log")
[[ -n $staging && $(wc -l <<<"$staging") -eq 1 ]] ||
  { sed 's/^/    /' "$log"; fail "the ring flushed no staging folder, or more than one"; }
[[ $staging == "$(realpath "$scratch_mnt")/users/"* ]] ||
  fail "the ring flushed $staging, outside this repository"
expected=$(printf '%s\n' "$staging/meta/VERSION" "$staging/meta/base.html" \
  "$staging/public" "$staging/meta" "$staging" | sort)
if [[ $(sort "$log") != "$expected" ]]; then
  echo "the ring flushed:"
  sed 's/^/    /' "$log"
  echo "where it must flush, each once:"
  sed 's/^/    /' <<<"$expected"
  fail "the ring flushed other descriptors than the five the run made"
fi
ok "btrfs: the ring flushed VERSION, base.html, public, meta and the staging folder, each once"

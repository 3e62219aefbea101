#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A test that cannot run in this build: it skips, and says why.
#
#   skip.sh <reason>
# or, to skip a bash script in its place, in the environment of `bash script`:
#   BASH_ENV=skip.sh QUORVEL_SKIP_REASON=<reason>
echo "SKIP: ${QUORVEL_SKIP_REASON:-$*}"
exit 77

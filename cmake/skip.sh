#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A test that cannot run in this build: it skips, and says why.
#
#   skip.sh <reason>
echo "SKIP: $*"
exit 77

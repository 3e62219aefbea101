#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The work of `quorvel-cli new "$1"` as a plain shell script does it: no
# checks, no staging folder, no flushes.
printf 'Quorvel\nCommands\nnew <name> - Creates a new user\n' >&2
mkdir -p "users/$1/meta" "users/$1/public"
printf '0.0.1' >"users/$1/meta/VERSION"
printf '<html><body>{{content}}</body></html>' >"users/$1/meta/base.html"

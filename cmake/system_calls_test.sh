#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library reaches the system only through posix.cc's wrappers, and
# CONTRIBUTING.md's list of the calls beside POSIX's is the one that
# posix.h's table marks.
#
#   system_calls_test.sh <source dir>
#
# The table's rows read `X(name, beyond_posix, ...)`. The list is the
# lower-case code spans of CONTRIBUTING.md between "The calls beside POSIX's
# are" and "as the table marks". A call of the system is a `::name(` that is
# no `std::` or liburing's `io_uring_`, or a table name called bare. Catches
# a `::fsync(` left in staging_tree.cc, or a call added to the table and not
# to the list.
set -euo pipefail
# shellcheck source=../tests/lib/outcome.sh
source "$(dirname "$0")/../tests/lib/outcome.sh"

(($# == 1)) || fail "usage: $0 <source dir>"
src=$1

table=$(sed -n 's/^ *X(\([a-z_0-9]*\), *\(true\|false\),.*/\1 \2/p' \
  "$src/posix.h")
[[ -n $table ]] || fail "posix.h holds no table of calls"
beyond=$(awk '$2 == "true" { print $1 }' <<<"$table" | sort)
listed=$(tr '\n' ' ' <"$src/CONTRIBUTING.md" |
  sed -n "s/.*The calls beside POSIX's are\(.*\)as the table marks.*/\1/p" |
  grep -o '`[a-z_0-9]*`' | tr -d '`' | sort) ||
  fail "CONTRIBUTING.md lists no calls beside POSIX's"
[[ $beyond == "$listed" ]] || fail "CONTRIBUTING.md lists" $listed \
  "as the calls beside POSIX's; posix.h's table marks" $beyond

names=$(awk '{ print $1 }' <<<"$table" | paste -sd '|')
status=0
for file in staging_tree.cc repository.cc flush.cc path.cc; do
  # Comments and string literals name calls without making them.
  calls=$(sed -e 's://.*$::' -e 's/"[^"]*"//g' "$src/$file" |
    grep -nE "(^|[^A-Za-z0-9_:])::[a-z_0-9]+\(|(^|[^A-Za-z0-9_.:>])($names) *\(" |
    grep -vE '::io_uring_' || true)
  if [[ -n $calls ]]; then
    echo "$file calls the system itself:" >&2
    echo "$calls" >&2
    status=1
  fi
done
((status == 0)) || fail "a call of the system outside posix.cc"
echo "$(wc -l <<<"$table") calls in the table, none made elsewhere"

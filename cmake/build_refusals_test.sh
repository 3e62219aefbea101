#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Faults that the library's build itself refuses. A source compiles with the
# library's own flags as it stands, and not once the case's fault is put in:
#
#   dropped-error     a bare `Flush(repository.fd.get());` in repository.cc,
#                     before the tree is built: catches a Flush, or an error
#                     type, without [[nodiscard]], and a library target
#                     without -Werror=unused-result;
#   short-undo-list   staging_tree.h's undo list one slot shorter than the
#                     layout: catches a slot taken by an index the compiler
#                     does not check.
#
#   build_refusals_test.sh <case> <compiler> <source dir> <include dir> <flags>...
set -euo pipefail
# shellcheck source=../tests/lib/outcome.sh
source "$(dirname "$0")/../tests/lib/outcome.sh"

(($# >= 4)) ||
  fail "usage: $0 <case> <compiler> <source dir> <include dir> <flags>..."
case=$1 compiler=$2 src=$3 include=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$src"/*.h "$src"/*.cc "$work/"

case $case in
  dropped-error)
    source=repository.cc changed=repository.cc expected='unused-result'
    from='^  StagingTree tree(repository.fd.get(), stop);$'
    to='  Flush(repository.fd.get());\n&'
    ;;
  short-undo-list)
    source=staging_tree.cc changed=staging_tree.h expected='std::get\|get<'
    from='^  std::array<Made, kSlots> made_{};$'
    to='  std::array<Made, kSlots - 1> made_{};'
    ;;
  *) fail "unknown case: $case (dropped-error or short-undo-list)" ;;
esac

compile() {
  "$compiler" -std=c++20 -fsyntax-only "$@" -I "$work" -I "$include" \
    -x c++ "$work/$source" 2>"$work/log"
}

compile "$@" || { cat "$work/log" >&2; fail "$source does not build"; }
grep -q -- "$from" "$work/$changed" ||
  fail "$changed has no line to put the fault in: $from"
sed -i "s/$from/$to/" "$work/$changed"
if compile "$@"; then
  fail "$source builds with the fault in $changed"
fi
grep -q -- "$expected" "$work/log" || {
  cat "$work/log" >&2
  fail "the build failed for another reason than the fault"
}
echo "$case: the build fails:"
grep -m1 'error' "$work/log"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A dropped error fails the library's build: repository.cc compiles with the
# library's own flags as it stands, and not once a bare
# `Sync(repository.fd.get());` is added before the tree is built. Catches a
# Sync, or an error type, without [[nodiscard]], and a library target
# without -Werror=unused-result.
#
#   dropped_error_test.sh <compiler> <source dir> <include dir> <flags>...
set -euo pipefail
# shellcheck source=../tests/lib/outcome.sh
source "$(dirname "$0")/../tests/lib/outcome.sh"

(($# >= 3)) || fail "usage: $0 <compiler> <source dir> <include dir> <flags>..."
compiler=$1 src=$2 include=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compile() {
  "$compiler" -std=c++20 -fsyntax-only "$@" -I "$src" -I "$include" \
    -x c++ "$work/repository.cc" 2>"$work/log"
}

cp "$src/repository.cc" "$work/repository.cc"
compile "$@" || { cat "$work/log" >&2; fail "repository.cc does not build"; }
sed -i 's/^  StagingTree tree(repository.fd.get());$/  Sync(repository.fd.get());\n&/' \
  "$work/repository.cc"
grep -q '^  Sync(repository.fd.get());$' "$work/repository.cc" ||
  fail "repository.cc has no line to put the dropped error before"
if compile "$@"; then
  fail "repository.cc builds with a dropped error"
fi
grep -q 'unused-result' "$work/log" || {
  cat "$work/log" >&2
  fail "the build failed for another reason than the dropped error"
}
echo "a dropped error fails the build:"
grep -m1 'error:' "$work/log"

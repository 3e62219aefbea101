# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# The plumbing that the tests on real file systems share. A test sources this
# file, says what it needs (need_root, need_tools), and registers the undoing
# of each thing it makes with on_exit right after making it; everything is
# undone in reverse order when the test ends, also when it fails or is
# interrupted. Each concern is a library of its own beside this file, which
# sources them all.

set -euo pipefail

# shellcheck source=tests/lib/outcome.sh
source "$(dirname "${BASH_SOURCE[0]}")/outcome.sh"
# shellcheck source=tests/lib/whole_user.sh
source "$(dirname "${BASH_SOURCE[0]}")/whole_user.sh"
# shellcheck source=tests/lib/cleanup.sh
source "$(dirname "${BASH_SOURCE[0]}")/cleanup.sh"
# shellcheck source=tests/lib/commands.sh
source "$(dirname "${BASH_SOURCE[0]}")/commands.sh"
# shellcheck source=tests/lib/needs.sh
source "$(dirname "${BASH_SOURCE[0]}")/needs.sh"
# shellcheck source=tests/lib/mounts.sh
source "$(dirname "${BASH_SOURCE[0]}")/mounts.sh"
# shellcheck source=tests/lib/loop.sh
source "$(dirname "${BASH_SOURCE[0]}")/loop.sh"
# shellcheck source=tests/lib/scratch_fs.sh
source "$(dirname "${BASH_SOURCE[0]}")/scratch_fs.sh"
# shellcheck source=tests/lib/blocklog.sh
source "$(dirname "${BASH_SOURCE[0]}")/blocklog.sh"
# shellcheck source=tests/lib/overlay.sh
source "$(dirname "${BASH_SOURCE[0]}")/overlay.sh"
# shellcheck source=tests/lib/bindfs.sh
source "$(dirname "${BASH_SOURCE[0]}")/bindfs.sh"

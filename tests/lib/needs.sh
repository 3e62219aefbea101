# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# What a test needs of the machine beyond its tools (need_tools, of
# outcome.sh): root, and the kernel's file systems and devices, loading a
# module where one is missing; without them it skips, with the reason.
# Sourced by plumbing.sh.

need_root() {
  [[ $(id -u) -eq 0 ]] || skip "needs root (it attaches loop devices and mounts)"
}

# Loads a kernel module, and prints why it could not. /proc/filesystems and
# /dev list only what the kernel proper and its modules already loaded give.
load_module() {
  command -v modprobe >/dev/null 2>&1 || {
    echo "modprobe (kmod) is missing to load $1"
    return 1
  }
  modprobe "$1" 2>&1
}

# Succeeds when the kernel knows the file system type now.
kernel_has_fs() {
  awk -v type="$1" '$NF == type { found = 1 } END { exit !found }' \
    /proc/filesystems
}

# Skips unless the kernel knows the file system type, loading its module
# first where it is not loaded yet.
need_kernel_fs() {
  local type=$1 why
  kernel_has_fs "$type" && return 0
  why=$(load_module "$type") || true
  kernel_has_fs "$type" || skip "the kernel has no $type${why:+: $why}"
}

# Skips unless the device file is there, loading the module that makes it
# first where it is missing.
need_device() {
  local device=$1 module=$2 why
  [[ -e $device ]] && return 0
  why=$(load_module "$module") || true
  [[ -e $device ]] || skip "no $device${why:+: $why}"
}

# Skips unless this machine can mount FUSE file systems: the device is there
# and the kernel knows the type, loading the module first where it is not.
need_fuse() {
  need_device /dev/fuse fuse
  need_kernel_fs fuse
}

# Skips unless the kernel knows overlayfs.
need_overlay() { need_kernel_fs overlay; }

# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Mounts, known by their source in the mount table: a test only ever
# unmounts a mount point that holds its own source, waits while it is busy,
# and then names who holds it. Sourced by plumbing.sh.

# The source of the mount at exactly this mount point, or nothing.
mount_source() { findmnt -rn -M "$1" -o SOURCE 2>/dev/null | tail -n 1; }

# Succeeds only when the mount point holds a mount of exactly this source.
mounted_from() { [[ "$(mount_source "$1")" == "$2" ]]; }

# Prints who holds a mount point or a device, one a line: processes with a
# file, folder or mapping on it (fuser, and /proc for what fuser misses), a
# mount of it in another mount namespace that no unmount of the test's
# reaches (one made with private propagation, as `unshare -m` makes), which
# keeps its device busy after the test's own unmount, and the kernel's
# holders of a block device.
holders_of() {
  local what=$1 dev="" major minor number groups pid link holder
  if [[ -b $what ]]; then
    dev=$what
  else
    dev=$(mount_source "$what")
  fi
  if command -v fuser >/dev/null 2>&1; then
    if [[ -b $what ]]; then fuser -v "$what"; else fuser -vm "$what"; fi 2>&1 |
      grep -v '^Cannot stat'
  fi
  if [[ -b $dev ]]; then
    read -r major minor < <(stat -Lc '%t %T' "$dev")
    number=$((16#$major)):$((16#$minor))
    # The peer groups of the test's own mounts of the device: a mount in
    # another namespace in one of them goes with the test's unmount.
    groups=$(awk -v n="$number" '$3 == n { for (i = 7; $i != "-"; i++) if ($i ~ /^shared:/) print substr($i, 8) }' \
      /proc/self/mountinfo | paste -sd' ')
    for pid in /proc/[0-9]*; do
      pid=${pid#/proc/}
      [[ $pid != "$BASHPID" ]] || continue
      if [[ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" != "$(readlink /proc/self/ns/mnt)" ]] &&
        awk -v n="$number" -v groups=" $groups " '
          $3 == n {
            ours = 0
            for (i = 7; $i != "-"; i++) {
              split($i, field, ":")
              if (index(groups, " " field[2] " ")) ours = 1
            }
            if (!ours) found = 1
          }
          END { exit !found }' "/proc/$pid/mountinfo" 2>/dev/null; then
        echo "pid $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) has $dev mounted in a mount namespace of its own"
      fi
      for link in /proc/"$pid"/fd/*; do
        [[ "$(readlink "$link" 2>/dev/null)" == "$dev" ]] &&
          echo "pid $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)) has $dev open"
      done
    done
    for holder in /sys/class/block/"${dev#/dev/}"/holders/*; do
      [[ ! -e $holder ]] || echo "held by the kernel device ${holder##*/}"
    done
  fi
  return 0
}

# Unmounts the mount point; where it is busy, tries again for a while (a
# probe of a new device, or a process of the test's own that is just ending,
# lets go soon), and then says who holds it.
unmount_patiently() {
  local point=$1 tries
  for ((tries = 1; tries <= 20; tries++)); do
    # shellcheck disable=SC2154 # set by cleanup.sh
    umount "$point" 2>"$scratch/umount.log" && return 0
    grep -q 'busy' "$scratch/umount.log" || break
    sleep "0.$((tries < 10 ? tries : 9))"
  done
  cat "$scratch/umount.log" >&2
  echo "$point could not be unmounted; who holds it:" >&2
  holders_of "$point" | sed 's/^/    /' >&2
  return 1
}

# Unmounts the mount point, but only when it is this source's mount.
unmount_own() {
  local point=$1 source=$2
  if mounted_from "$point" "$source"; then
    unmount_patiently "$point" || umount -l "$point"
  fi
}

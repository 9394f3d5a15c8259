#!/usr/bin/env bash
# Builds the target's sysroot for a cross build: the Debian packages the
# build links against (and what they depend on), unpacked for ARCH into a
# folder with mmdebstrap's extract variant. Nothing is installed on this
# machine's root, no maintainer script runs, and the host's packages are
# left as they are.
#
#   scripts/cross-sysroot.sh ARCH DIR     ARCH: armhf or arm64
#
# DIR is rebuilt only when the package list below changes (the list is kept
# in DIR/.packages), so a second run returns at once.
set -euo pipefail

arch=${1:?usage: cross-sysroot.sh ARCH DIR}
dir=${2:?usage: cross-sysroot.sh ARCH DIR}
case "$arch" in
  armhf | arm64) ;;
  *) echo "cross-sysroot: unknown architecture $arch (use armhf or arm64)" >&2; exit 2 ;;
esac

# The build's target libraries and headers. The C and C++ runtimes are the
# target's own, at the version of Debian's cross compiler (gcc 12).
packages=(libc6-dev libstdc++-12-dev libgtest-dev libgmock-dev
          libgoogle-glog-dev libgflags-dev libsystemd-dev nlohmann-json3-dev)
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
wanted="$suite ${packages[*]}"

if [[ -f "$dir/.packages" && "$(cat "$dir/.packages")" == "$wanted" ]]; then
  exit 0
fi

echo "cross-sysroot: unpacking ${packages[*]} for $arch into $dir"
rm -rf "$dir.tmp"
include=$(IFS=,; echo "${packages[*]}")
mmdebstrap --quiet --variant=extract --arch="$arch" --include="$include" \
  --skip=cleanup/apt/lists \
  "$suite" "$dir.tmp" "deb http://deb.debian.org/debian $suite main"
# qemu-user's -L looks every absolute path up in the sysroot first and
# takes the sysroot's copy where there is one: the folders that only the
# unpacking made (devices, a scratch /tmp, the package tools' state, the
# host's name and resolver) must not stand in for the host's.
rm -rf "$dir.tmp/dev" "$dir.tmp/tmp" "$dir.tmp/var" "$dir.tmp/etc/hostname" \
  "$dir.tmp/etc/resolv.conf" "$dir.tmp/etc/fstab"
echo "$wanted" >"$dir.tmp/.packages"
rm -rf "$dir"
mv "$dir.tmp" "$dir"

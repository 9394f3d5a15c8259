#!/usr/bin/env bash
# Sets up a cross build for ARCH (armhf or arm64) on a Debian host: Debian's
# cross compiler, qemu-user to run the target's programs and mmdebstrap to
# unpack the target's libraries into a sysroot (scripts/cross-sysroot.sh).
#
#   scripts/cross-setup.sh ARCH SYSROOT_DIR
#
# qemu-user comes without its recommended qemu-user-binfmt, which would
# register a handler in the kernel for every process on the machine: the
# build runs the target's programs through the emulator by name instead.
# No package of the target's architecture is installed on the host, and
# nothing installed is removed.
set -euo pipefail

arch=${1:?usage: cross-setup.sh ARCH SYSROOT_DIR}
sysroot=${2:?usage: cross-setup.sh ARCH SYSROOT_DIR}
case "$arch" in
  armhf) compiler=g++-arm-linux-gnueabihf ;;
  arm64) compiler=g++-aarch64-linux-gnu ;;
  *) echo "cross-setup: unknown architecture $arch (use armhf or arm64)" >&2; exit 2 ;;
esac

packages=("$compiler" qemu-user mmdebstrap)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "cross-setup: installing missing packages: ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    apt_get=(apt-get)
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    apt_get=(sudo apt-get)
  else
    echo "cross-setup: cannot install as $(id -un): run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${apt_get[@]}" update -qq
  # --no-remove: apt refuses rather than take away anything installed.
  "${apt_get[@]}" install -y -qq --no-install-recommends --no-remove "${missing[@]}"
fi

exec "$(dirname "$0")/cross-sysroot.sh" "$arch" "$sysroot"

#!/usr/bin/env bash
# Installs the Debian packages that the build needs, when any is missing.
# Runs apt-get as root, or through sudo; otherwise says what to install.
set -euo pipefail

packages=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev
          libgoogle-glog-dev libbenchmark-dev nlohmann-json3-dev libsystemd-dev)
# What the project's own tests need besides the build: a private D-Bus daemon
# and the D-Bus mock of the Linux stack for the bridge module's test bench, a
# headless browser for the report test, and hyperfine and valgrind for the
# test that runs the benchmark script. Requested with --tests.
test_packages=(dbus-daemon python3-dbus python3-dbusmock chromium hyperfine
               valgrind)
# Extra tools for the hardening targets (sanitizers, fuzzing, clang-tidy,
# clang-format), requested with --hardening (which implies --tests, and so
# valgrind and hyperfine).
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=("${test_packages[@]}") ;;
    --hardening) packages+=("${test_packages[@]}" clang libclang-rt-dev clang-tidy clang-format) ;;
    # A cross build (mk/cross.mk): Debian's cross compiler, qemu-user to run
    # the target's programs (without its recommended qemu-user-binfmt, which
    # would register a handler in the kernel for every process on the
    # machine) and mmdebstrap for the target's sysroot
    # (scripts/cross-sysroot.sh). All of them host packages.
    --cross=armhf) packages+=(g++-arm-linux-gnueabihf qemu-user mmdebstrap) ;;
    --cross=arm64) packages+=(g++-aarch64-linux-gnu qemu-user mmdebstrap) ;;
    *) echo "setup: unknown option $arg (use --tests, --hardening or --cross=armhf|arm64)" >&2; exit 2 ;;
  esac
done

# A package counts as installed only in the host's architecture (or as an
# architecture-independent one): a copy for another architecture, which a
# cross build may have brought in, is of no use to this build, and CMake would
# then fail to find it without saying why.
arch=$(dpkg --print-architecture)
missing=()
foreign=()
for p in "${packages[@]}"; do
  # One line per installed copy: <architecture> <status>.
  copies=$(dpkg-query -W -f='${Architecture} ${Status}\n' "$p" 2>/dev/null || true)
  if ! grep -Eq "^($arch|all) install ok installed$" <<<"$copies"; then
    missing+=("$p")
    other=$(awk '/ install ok installed$/ { print $1 }' <<<"$copies" | paste -sd, -)
    [[ -n $other ]] && foreign+=("$p (installed only for $other)")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "setup: installing for $arch: ${missing[*]}"
if [[ ${#foreign[@]} -gt 0 ]]; then
  echo "setup: not for this architecture: ${foreign[*]}"
fi
if [[ $(id -u) -eq 0 ]]; then
  apt_get=(apt-get)
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  apt_get=(sudo apt-get)
else
  echo "setup: cannot install as $(id -un): run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]/%/:$arch}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -qq
# --no-remove: apt refuses rather than take away anything installed.
"${apt_get[@]}" install -y -qq --no-install-recommends --no-remove "${missing[@]/%/:$arch}"

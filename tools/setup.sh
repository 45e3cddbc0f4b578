#!/usr/bin/env bash
# Installs what the build and the tests need. Idempotent; prints nothing when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  cmake ninja-build g++ make python3 git
  libgtest-dev libgmock-dev libbenchmark-dev
  uthash-dev
  socat python3-scipy python3-bson python3-crcmod
  # the cross build for the board's processor, and the emulated board that runs its bench
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib qemu-system-arm
  # The fuzz targets (make fuzz): Debian 12's clang is clang 14, and libFuzzer
  # with the sanitizer runtimes comes in the runtime package of that version.
  clang libclang-rt-14-dev
)
# Node.js with npm: the machine's own install counts (it may bundle npm).
if ! command -v node >/dev/null 2>&1; then DEB_PACKAGES+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then DEB_PACKAGES+=(npm); fi

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  log=$(mktemp)
  if ! { $SUDO apt-get update -qq && \
         $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2; rm -f "$log"; exit 1
  fi
  rm -f "$log"
fi

# Test peers from the npm registry (MAVLink peer, flight-log reader, magnetic model).
if [ -f tools/peers/package.json ]; then
  stamp=tools/peers/node_modules/.setup-stamp
  if [ ! -f "$stamp" ] || [ tools/peers/package.json -nt "$stamp" ] || \
     { [ -f tools/peers/package-lock.json ] && [ tools/peers/package-lock.json -nt "$stamp" ]; }; then
    echo "setup: installing test peers (npm)"
    if [ -f tools/peers/package-lock.json ]; then
      (cd tools/peers && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    else
      (cd tools/peers && npm install --no-audit --no-fund --loglevel=error >/dev/null)
    fi
    touch "$stamp"
  fi
fi

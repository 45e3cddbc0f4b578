#!/usr/bin/env bash
# Supervisor: boots the board process and boots it again on the same instance
# after a reset (exit 0x52) or a reset into the boot loader (exit 0x42).
set -u
build_dir="$1"; shift
bin="$build_dir/tav_board"
instance="$build_dir/instance"
args=()
for a in "$@"; do
  case "$a" in
    --instance=*) instance="${a#--instance=}" ;;
    *) args+=("$a") ;;
  esac
done
mkdir -p "$instance"
# A new instance gets TELEM1 (ttyS2) on UDP, sent to a ground station on
# localhost port 14550, the simulated GPS receiver on the GPS port (ttyS3) and
# the simulated quad, which the board flies from its own outputs.
if [ ! -e "$instance/instance.conf" ]; then
  printf 'ttyS2 = udp:127.0.0.1:14550\nttyS3 = sim:gps:ubx\nvehicle = quad_x\n' > "$instance/instance.conf"
fi
while true; do
  "$bin" --instance "$instance" "${args[@]}"
  rc=$?
  case "$rc" in
    82|66) echo "[board] reset, booting again"; continue ;;
    *) exit "$rc" ;;
  esac
done

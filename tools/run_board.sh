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
while true; do
  "$bin" --instance "$instance" "${args[@]}"
  rc=$?
  case "$rc" in
    82|66) echo "[board] reset, booting again"; continue ;;
    *) exit "$rc" ;;
  esac
done

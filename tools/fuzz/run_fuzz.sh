#!/usr/bin/env bash
# Runs fuzz targets of a fuzz build for a fixed time each, several at once
# (niced: the machine is shared), and reports the executions of each.
#   tools/fuzz/run_fuzz.sh BUILD_DIR SECONDS JOBS [TARGET...]
# Without targets, every target of the build runs. Each keeps its corpus in
# BUILD_DIR/fuzz/corpus/TARGET (grown from its seeds, kept between runs) and
# its log in BUILD_DIR/fuzz/logs. A crash, leak, sanitizer report, hang
# (10 s on one input) or broken invariant fails the run; the input is kept in
# BUILD_DIR/fuzz/artifacts/TARGET/ and the log's report is printed.
set -uo pipefail
build=$1 seconds=$2 jobs=$3
shift 3
work="$build/fuzz"
mkdir -p "$work/corpus" "$work/logs" "$work/artifacts"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for f in "$work"/targets/*; do targets+=("$(basename "$f")"); done
fi

run_one() {
  local name=$1 desc="$work/targets/$1"
  if [ ! -f "$desc" ]; then
    echo "fuzz: no target $name" >"$work/logs/$name.log"
    return 2
  fi
  mapfile -t lines <"$desc"
  local bin=${lines[0]} max_len=${lines[1]} seeds=("${lines[@]:2}")
  local corpus="$work/corpus/$name" artifacts="$work/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts"
  # New inputs go to the first folder (the corpus); the seeds are read only.
  # The parsers' own log lines (standard output) are dropped; the reports
  # come on standard error.
  nice -n 10 "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" -close_fd_mask=1 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "${seeds[@]}" \
    >"$work/logs/$name.log" 2>&1
}

status=0
pids=()
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$name" &
  pids+=("$!")
done

for i in "${!targets[@]}"; do
  name=${targets[$i]}
  wait "${pids[$i]}"
  rc=$?
  log="$work/logs/$name.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(find "$work/corpus/$name" -type f 2>/dev/null | wc -l)
  if [ "$rc" -eq 0 ]; then
    printf 'fuzz: %-22s %12s executions in %s s, corpus %s inputs\n' "$name" "${execs:-?}" "$seconds" "$corpus"
  else
    status=1
    printf 'fuzz: %-22s FAILED (exit %s) after %s executions; log %s\n' "$name" "$rc" "${execs:-?}" "$log"
    grep -E -A25 '^==[0-9]+==ERROR|runtime error|fuzz invariant broken|ALARM|Test unit written|no target' "$log" | head -60
  fi
done
exit $status

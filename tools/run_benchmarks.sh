#!/usr/bin/env bash
# Runs every benchmark program in DIR (the executables there), each to its
# end even when an earlier one fails; the exit status is 1 when any failed
# or when there was none to run.
set -uo pipefail

dir="${1:?usage: run_benchmarks.sh DIR}"
ran=0
failed=()

for b in "$dir"/*; do
	[ -f "$b" ] && [ -x "$b" ] || continue
	ran=$((ran + 1))
	echo "== $b"

	if ! "$b"; then
		failed+=("$(basename "$b")")
	fi
done

if [ "$ran" -eq 0 ]; then
	echo "run_benchmarks: no benchmarks in $dir" >&2
	exit 1
fi

if [ "${#failed[@]}" -gt 0 ]; then
	echo "run_benchmarks: ${#failed[@]} of $ran failed: ${failed[*]}" >&2
	exit 1
fi

echo "run_benchmarks: all $ran passed"

#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang and runs each for a while from its seed
# corpus (fuzz/corpus/<target>/). A crash, a leak, a hang or running out of memory in any
# target fails the stage; executions and coverage are printed per target.
#   TAVU_FUZZ_SECONDS  time per target (default 20)
#   TAVU_JOBS          targets run side by side (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
tavu_install_missing "${TAVU_BUILD_PACKAGES[@]}" "${TAVU_FUZZ_PACKAGES[@]}"

seconds=${TAVU_FUZZ_SECONDS:-20}
jobs=$(tavu_jobs)
out=build-fuzz
cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$out" -j "$jobs"

# The targets that drive whole requests keep a small share in TMPDIR: memory is faster.
scratch_base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_base=/dev/shm
scratch=$(mktemp -d "$scratch_base/tavu-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
logs="$out/logs"
artifacts="$out/artifacts"
rm -rf "$logs"
mkdir -p "$logs" "$artifacts"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp"
command -v llvm-symbolizer-16 >/dev/null && export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-16)"

run_target() {
  local name=$1
  local work="$scratch/corpus-$name"
  mkdir -p "$work" "$scratch/tmp-$name"
  # New inputs go to the scratch corpus; the seeds in the repository stay as they are.
  local rc=0
  TMPDIR="$scratch/tmp-$name" "$out/$name" "$work" "fuzz/corpus/$name" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" >"$logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$name.rc"
}

targets=()
for src in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
for name in "${targets[@]}"; do
  [ -d "fuzz/corpus/$name" ] || { echo "fuzz/corpus/$name is missing" >&2; exit 1; }
done

running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=()
printf '%-22s %12s %8s %8s %8s  %s\n' target executions exec/s cov ft result
for name in "${targets[@]}"; do
  log="$logs/$name.log"
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: ' | tail -1 || true)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if [ "$rc" != 0 ]; then
    result="FAILED (exit $rc)"
    failed+=("$name")
  fi
  printf '%-22s %12s %8s %8s %8s  %s\n' "$name" "${execs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "$result"
done

if [ ${#failed[@]} -gt 0 ]; then
  for name in "${failed[@]}"; do
    echo "---- $name: the end of its log ($logs/$name.log); inputs in $artifacts/" >&2
    tail -60 "$logs/$name.log" >&2
  done
  exit 1
fi

#!/usr/bin/env bash
# Installs what is missing, checks the code format, builds, and runs every test: the release
# build with all tests, then the tests that exercise memory and threads (unit, HTTP, WebDAV and
# fault tests) under AddressSanitizer + UndefinedBehaviorSanitizer and the black-box ones under
# ThreadSanitizer (they then drive the sanitized server), then the fuzz targets.
#   TAVU_JOBS   cores to use (default: every core)
#   TAVU_QUICK  1: the local loop, the release stages without the load test (CI runs all)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh

# Each stage says how long it took, and the run ends with the list, so that a slow stage shows.
stage_times=()
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== stage: $name"
  "$@"
  stage_times+=("$(printf '%-22s %5d s' "$name" $((SECONDS - start)))")
  echo "== stage $name took $((SECONDS - start)) s"
}
report_stages() {
  echo "== stage times (${#stage_times[@]} stages, $SECONDS s in all):"
  [ ${#stage_times[@]} -eq 0 ] || printf '   %s\n' "${stage_times[@]}"
}
trap report_stages EXIT

install_all() {
  tavu_install_missing "${TAVU_BUILD_PACKAGES[@]}" "${TAVU_TEST_PACKAGES[@]}"
  tavu_node_modules
}
stage install install_all

# Every tracked C++ file must match .clang-format before anything is built.
format_check() {
  local drift=() f
  while IFS= read -r -d '' f; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || drift+=("$f")
  done < <(git ls-files -z '*.cpp' '*.h')
  if [ ${#drift[@]} -gt 0 ]; then
    echo "these files differ from .clang-format (clang-format -i fixes them):" >&2
    printf '  %s\n' "${drift[@]}" >&2
    return 1
  fi
}
stage format format_check

quick=${TAVU_QUICK:-0}
stage release-build tavu_build_release
if [ "$quick" = 1 ]; then
  stage release-tests tavu_ctest build -LE '^load$'
else
  stage release-tests tavu_ctest build
fi
stage package bash tools/ci_package.sh
stage unprivileged bash tools/ci_unprivileged.sh build
if [ "$quick" = 1 ]; then
  echo "TAVU_QUICK=1: the load test and the sanitizer and fuzz stages were left out"
  exit 0
fi

asan_build() {
  cmake --preset asan
  cmake --build --preset asan -j "$(tavu_jobs)"
}
stage asan-build asan_build
# The browser tests (page scripts whose requests the HTTP tests make too) and the load test
# (whose memory figure a sanitizer's allocator voids) add nothing here: they run in release.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage asan-tests tavu_ctest build-asan -L '^(unit|http|webdav|fault)$'
stage tsan bash tools/ci_tsan.sh

# libFuzzer targets, each run for a while from its seed corpus (TAVU_FUZZ_SECONDS).
stage fuzz tools/ci_fuzz.sh

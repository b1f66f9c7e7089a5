#!/usr/bin/env bash
# Installs what is missing, checks the code format, builds, and runs every test: the release
# build with all tests, then all of them again under AddressSanitizer +
# UndefinedBehaviorSanitizer (the black-box tests then drive the sanitized server).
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

stage release-build tavu_build_release
stage release-tests ctest --test-dir build --output-on-failure --no-tests=error -j "$(tavu_jobs)"
stage package bash tools/ci_package.sh
stage unprivileged bash tools/ci_unprivileged.sh build

asan_build() {
  cmake --preset asan
  cmake --build --preset asan -j "$(tavu_jobs)"
}
stage asan-build asan_build
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  stage asan-tests ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$(tavu_jobs)"
stage tsan bash tools/ci_tsan.sh

# libFuzzer targets, each run for a while from its seed corpus.
stage fuzz tools/ci_fuzz.sh

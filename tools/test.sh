#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build with all tests,
# then all of them again under AddressSanitizer + UndefinedBehaviorSanitizer (the black-box
# tests then drive the sanitized server).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
tavu_install_missing "${TAVU_BUILD_PACKAGES[@]}" "${TAVU_TEST_PACKAGES[@]}"
tavu_node_modules
tavu_build_release
ctest --test-dir build --output-on-failure --no-tests=error -j "$(tavu_jobs)"

cmake --preset asan
cmake --build --preset asan -j "$(tavu_jobs)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$(tavu_jobs)"

#!/usr/bin/env bash
# Installs what is missing, checks the code format, builds, and runs every test: the release
# build with all tests, then all of them again under AddressSanitizer +
# UndefinedBehaviorSanitizer (the black-box tests then drive the sanitized server).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
tavu_install_missing "${TAVU_BUILD_PACKAGES[@]}" "${TAVU_TEST_PACKAGES[@]}"
tavu_node_modules

# Every tracked C++ file must match .clang-format before anything is built.
drift=()
while IFS= read -r -d '' f; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || drift+=("$f")
done < <(git ls-files -z '*.cpp' '*.h')
if [ ${#drift[@]} -gt 0 ]; then
  echo "these files differ from .clang-format (clang-format -i fixes them):" >&2
  printf '  %s\n' "${drift[@]}" >&2
  exit 1
fi

tavu_build_release
ctest --test-dir build --output-on-failure --no-tests=error -j "$(tavu_jobs)"
bash tools/ci_package.sh
bash tools/ci_unprivileged.sh build

cmake --preset asan
cmake --build --preset asan -j "$(tavu_jobs)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$(tavu_jobs)"
bash tools/ci_tsan.sh

# libFuzzer targets, each run for a while from its seed corpus.
tools/ci_fuzz.sh

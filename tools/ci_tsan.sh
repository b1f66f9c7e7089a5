#!/usr/bin/env bash
# The black-box tests (HTTP and WebDAV) against the server built with ThreadSanitizer (the
# tsan preset, build-tsan/). The tests' environment (tests/CMakeLists.txt) makes every process
# stop at its first report with exit code 66, and the test support fails the test whose
# server wrote a report or stopped that way. Lists the test cases it skipped, with why.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh

cmake --preset tsan
# The server and the black-box test programs; the unit tests are not run here.
targets=(tavu)
for src in tests/http/*_test.cpp; do
  name=$(basename "$src" .cpp)
  targets+=("http_$name")
done
cmake --build --preset tsan -j "$(tavu_jobs)" --target "${targets[@]}"
# The archive of a 4 GiB entry moves that much data through code that every smaller archive
# runs on the same threads (folder_zip_test, folder_zip_bounds_test, concurrency_test); under
# the sanitizer it takes minutes, so it runs in the release and asan stages only.
echo "ThreadSanitizer stage: http.folder_zip_large_test left out (release and asan run it)"
ctest --test-dir build-tsan -L 'http|webdav' -E '^http\.folder_zip_large_test$' \
  --output-on-failure --no-tests=error -j "$(tavu_jobs)"
python3 tools/list_skips.py build-tsan

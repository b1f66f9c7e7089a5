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
# The archive of a 4 GiB entry (label `bulk`) takes minutes under the sanitizer; the release
# and asan stages run it.
echo "ThreadSanitizer stage: the tests labelled bulk are left out (release and asan run them)"
tavu_ctest build-tsan -L '^(http|webdav)$' -LE '^bulk$'
python3 tools/list_skips.py build-tsan

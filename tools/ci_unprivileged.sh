#!/usr/bin/env bash
# The tests that need a user whom file permissions hold back (CTest label `unprivileged`, test
# suites named *Unprivileged) skip as root. Run as root (as CI is), this makes the system user
# tavu-test when it is missing and runs those tests again as that user, from copies of the
# test programs and the server in a scratch directory the user owns (the build tree may lie
# where the user cannot reach). Any failure or skip there fails the stage. It first lists every
# test case the build tree's last CTest run skipped, with the reason.
# Usage: tools/ci_unprivileged.sh [BUILD_DIR]   (build/ by default, after its ctest run)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
USER_NAME=${TAVU_TEST_USER:-tavu-test}

python3 tools/list_skips.py "$BUILD"

if [ "$(id -u)" -ne 0 ]; then
  echo "unprivileged tests: already run by the ctest run above (uid $(id -u))"
  exit 0
fi

if ! id -u "$USER_NAME" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
    "$USER_NAME"
fi

# name<TAB>program<TAB>arguments (one per line), from CTest's own list of the tests.
mapfile -t TESTS < <(ctest --test-dir "$BUILD" -L unprivileged --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    cmd = t["command"]
    print("\t".join([t["name"], cmd[0], " ".join(cmd[1:])]))')
if [ ${#TESTS[@]} -eq 0 ]; then
  echo "no test carries the label unprivileged in $BUILD" >&2
  exit 1
fi

# Under /tmp, which every user may pass through (root's own TMPDIR may not be).
SCRATCH=$(mktemp -d /tmp/tavu-unprivileged-XXXXXX)
trap 'rm -rf "$SCRATCH"' EXIT
mkdir -p "$SCRATCH/bin" "$SCRATCH/tmp" "$SCRATCH/home"
cp "$BUILD/tavu" "$SCRATCH/bin/"
for t in "${TESTS[@]}"; do
  IFS=$'\t' read -r _ program _ <<<"$t"
  cp "$program" "$SCRATCH/bin/"
done
chown -R "$USER_NAME:" "$SCRATCH"
chmod 0700 "$SCRATCH"
AS_USER=(setpriv --reuid="$(id -u "$USER_NAME")" --regid="$(id -g "$USER_NAME")" --clear-groups
  --no-new-privs)
if ! "${AS_USER[@]}" test -x "$SCRATCH/bin/tavu"; then
  echo "$USER_NAME cannot run programs from $SCRATCH (a noexec /tmp?)" >&2
  exit 1
fi

set -o noglob  # the gtest filters hold stars
failed=()
for t in "${TESTS[@]}"; do
  IFS=$'\t' read -r name program args <<<"$t"
  echo "== $name as $USER_NAME"
  log="$SCRATCH/$name.log"
  # shellcheck disable=SC2086 # the arguments are gtest flags without spaces
  if ! "${AS_USER[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$SCRATCH/home" TMPDIR="$SCRATCH/tmp" \
      TAVU_BINARY="$SCRATCH/bin/tavu" LANG=C.UTF-8 \
      timeout 600 "$SCRATCH/bin/$(basename "$program")" $args >"$log" 2>&1; then
    cat "$log"
    failed+=("$name: failed")
    continue
  fi
  if grep -q '^\[  SKIPPED \]' "$log"; then
    cat "$log"
    failed+=("$name: skipped as $USER_NAME")
    continue
  fi
  if ! grep -Eq '^\[  PASSED  \] [1-9][0-9]* tests?\.' "$log"; then
    cat "$log"
    failed+=("$name: ran no test")
    continue
  fi
  grep -E '^\[ +(OK|PASSED) +\]' "$log"
done
if [ ${#failed[@]} -gt 0 ]; then
  printf 'unprivileged tests: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "unprivileged tests: ${#TESTS[@]} passed as $USER_NAME"

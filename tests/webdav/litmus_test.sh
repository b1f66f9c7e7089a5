#!/usr/bin/env bash
# The WebDAV conformance suite (basic, copymove, props, locks, http) against the built server,
# once as the guest and once with an account: every test passes, none warns or is skipped.
. "$(dirname "$0")/common.sh"
need litmus
need curl
# Which suite ran, so that a changed result after a package update can be told apart.
echo "using $(litmus --version 2>&1 | head -n 1) (package $(dpkg-query -W -f='${Version}' litmus 2>/dev/null || echo unknown))"

run_litmus() {
  local what=$1
  shift
  local log="$WORK/litmus-$what.log"
  mkdir -p "$WORK/share-$what"
  start_server "$WORK/share-$what" "${@:2}"
  # litmus talks to the server only; its own start-up reads no config from HOME.
  if ! (cd "$WORK" && HOME="$WORK/home" timeout 600 litmus "http://127.0.0.1:$PORT/webdav/" $1 \
        >"$log" 2>&1); then
    cat "$log"
    fail "litmus ($what) failed"
  fi
  local suites
  suites=$(grep -c '^<- summary for' "$log" || true)
  [ "$suites" -eq 5 ] || { cat "$log"; fail "litmus ($what) ran $suites of 5 suites"; }
  # Results read "pass", "FAIL", "SKIPPED" or carry "WARNING"/"(with N warnings)"; test
  # names are lower case ("fail_cond_put"), so the case of these words tells them apart.
  if grep -E 'FAIL|SKIPPED|WARNING|warning' "$log" >/dev/null ||
     grep '^<- summary' "$log" | grep -v ' 0 failed' >/dev/null; then
    cat "$log"
    fail "litmus ($what) reports failures or warnings"
  fi
  grep '^<- summary' "$log"
  check_no_own_names "$WORK/share-$what"
  stop_server
}

run_litmus guest ""
run_litmus account "alice secret" --rule="::|alice:secret:rwd"
echo "litmus: all suites passed without warnings"

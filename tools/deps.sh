#!/usr/bin/env bash
# Installs the Debian packages that are missing (and only those). Sourced by run.sh/test.sh.
set -euo pipefail

TAVU_BUILD_PACKAGES=(
  cmake g++ ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcli11-dev libspdlog-dev libfmt-dev
  zlib1g-dev libdeflate-dev libexpat1-dev libvips-dev
)
TAVU_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libcurl4-openssl-dev openssl curl unzip python3 python3-pil chromium
  litmus rclone fonts-wqy-microhei clang-format git
  util-linux passwd
  fuse3 davfs2 btrfs-progs xfsprogs
)
# The package check (tools/ci_package.sh): dpkg-shlibdeps and file for CPack, systemd-analyze
# for the unit, groff for the manual page, shellcheck for the maintainer scripts.
TAVU_PACKAGE_PACKAGES=(dpkg-dev file systemd groff-base shellcheck curl python3)

# The fuzz stage (tools/ci_fuzz.sh): clang with libFuzzer and the sanitizer runtimes, and the
# symbolizer that turns their reports into file and line.
TAVU_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev llvm-16)

# The benchmark suite (bench/run.sh, bench/make_data.sh): the load tools, the plot, the
# archivers it compares with, ImageMagick for the test photos, and the peer servers it runs
# beside tavu on loopback (installed by tavu_install_not_started).
TAVU_BENCH_PACKAGES=(
  curl wrk python3 gnuplot-nox zip unzip pigz imagemagick libvips-tools
  nginx-extras apache2 lighttpd lighttpd-mod-webdav rclone
)

tavu_install_missing() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Node and npm fetch the browser libraries and the page tools (package-lock.json). Debian's
# packages are taken only when no node is there at all, so a newer node from elsewhere stays.
tavu_install_node() {
  if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    return 0
  fi
  tavu_install_missing nodejs npm
}

# node_modules as package-lock.json says (npm ci when missing or installed from another lock).
tavu_node_modules() {
  tavu_install_node
  bash tools/npm_deps.sh
}

# Release build into build/ through the release preset (the path other tooling relies on);
# the arguments, if any, name the targets to build. A build/ configured earlier with another
# generator (a plain `cmake -S . -B build`) is configured afresh, since CMake refuses to switch.
tavu_build_release() {
  if [ -f build/CMakeCache.txt ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' build/CMakeCache.txt; then
    rm -rf build/CMakeCache.txt build/CMakeFiles
  fi
  cmake --preset release
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build --preset release -j "$(tavu_jobs)" "${targets[@]}"
}

# Parallel jobs for builds and tests: every core, or TAVU_JOBS on a shared machine.
tavu_jobs() {
  local n
  n=${TAVU_JOBS:-$(nproc 2>/dev/null || echo 2)}
  echo "$n"
}

# ctest over the build tree $1 (the other arguments are ctest's) on tavu_jobs cores: a resources
# file of that many `cores` and twice as many `waiters` (tests/CMakeLists.txt says which test takes
# which), so that the tests that mostly wait run beside those that keep a core busy.
tavu_ctest() {
  local dir=$1 jobs
  shift
  jobs=$(tavu_jobs)
  local resources
  resources="$(cd "$dir" && pwd)/ctest-resources.json"
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "0", "slots": %d}], "waiters": [{"id": "0", "slots": %d}]}]}\n' \
    "$jobs" $((2 * jobs)) >"$resources"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j $((3 * jobs)) \
    --resource-spec-file "$resources" "$@"
}

# Like tavu_install_missing, but the services the packages bring are not started (a
# policy-rc.d that refuses, for the length of the install, when none is there): two web
# servers would fight over port 80, and a failed start fails the install. The benchmarks start
# their own instances on free loopback ports.
tavu_install_not_started() {
  local policy=/usr/sbin/policy-rc.d
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  if [ -e "$policy" ]; then
    tavu_install_missing "$@"
    return
  fi
  printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"
  local rc=0
  tavu_install_missing "$@" || rc=$?
  "${sudo[@]}" rm -f "$policy"
  return $rc
}

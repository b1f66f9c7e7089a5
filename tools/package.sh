#!/usr/bin/env bash
# Builds the Debian package build/package/tavu_VERSION-1_ARCH.deb from the release build,
# installing the Debian packages the build needs when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/deps.sh
tavu_install_missing "${TAVU_BUILD_PACKAGES[@]}" dpkg-dev file
tavu_node_modules
tavu_build_release tavu manpage
rm -rf build/package
(cd build && cpack -G DEB)
ls build/package/*.deb

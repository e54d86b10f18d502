#!/usr/bin/env bash
# Builds vantrel-host and vantrel-signaling on a Mac against the Homebrew libraries
# (install-deps.sh) and the WebRTC library that build-tg-owt.sh installed, and installs them
# with the viewer into ~/.local (INSTALL_PREFIX changes it). Not yet verified on a Mac.
set -euo pipefail
cd "$(dirname "$0")/../.."

deps=${PREFIX:-$HOME/.local/vantrel-deps}
install_prefix=${INSTALL_PREFIX:-$HOME/.local}
build_dir=${VANTREL_BUILD_DIR:-build-macos}
brew_prefix=$(brew --prefix)

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$deps;$brew_prefix;$(brew --prefix openssl@3);$(brew --prefix jpeg-turbo)"
cmake --build "$build_dir" -j "$(sysctl -n hw.logicalcpu)"
cmake --install "$build_dir" --prefix "$install_prefix"
echo "Installed in $install_prefix/bin. First run: see docs/running.md (On a Mac)."

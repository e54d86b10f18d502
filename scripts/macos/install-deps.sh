#!/usr/bin/env bash
# Installs what building Vantrel needs on a Mac through Homebrew: the toolchain, the libraries
# the host and the signaling server use, and what the WebRTC library (built by build-tg-owt.sh)
# needs. Safe to run again. Needs the Xcode command-line tools (xcode-select --install) and
# Homebrew. Not yet verified on a Mac.
set -euo pipefail

if ! command -v brew >/dev/null; then
  echo "Homebrew is needed: see its home page for the one-line installer, then run this again." >&2
  exit 1
fi
if ! xcode-select -p >/dev/null 2>&1; then
  echo "The Xcode command-line tools are needed: run 'xcode-select --install', then this again." >&2
  exit 1
fi

packages=(
  # toolchain
  cmake ninja pkgconf git
  # the programs' own libraries
  boost openssl@3 nlohmann-json tomlplusplus cli11 spdlog fmt jpeg-turbo libpng qrencode
  # the WebRTC library's dependencies
  abseil srtp opus libvpx ffmpeg
)

missing=()
for p in "${packages[@]}"; do
  brew list --versions "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  brew install "${missing[@]}"
fi
echo "Dependencies are installed. Next: scripts/macos/build-tg-owt.sh, then scripts/macos/build.sh."

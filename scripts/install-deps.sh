#!/usr/bin/env bash
# Installs everything Vantrel needs on Debian 12: the build toolchain and libraries (and what
# makes the manual pages and Debian packages), and with --test also the real parts the tests run
# against (Xvfb, openbox, PulseAudio, aiortc, coturn, Janus, Chromium, ffmpeg), the package checks
# (lintian, systemd-analyze, man) and clang-16 for the fuzz harnesses (--fuzz: only the latter).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-url1.81-dev libssl-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libturbojpeg0-dev libpng-dev libqrencode-dev
  libtgowt-dev libopus-dev libvpx-dev libavcodec-dev libavutil-dev
  libx11-dev libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-xtest0-dev
  libxcb-res0-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-keysyms1-dev libxcb-damage0-dev
  libpulse-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 dpkg-dev file
)
run_packages=(xvfb xauth openbox x11-utils x11-apps xterm pulseaudio pulseaudio-utils)
test_packages=(
  xdotool sox python3-aiortc python3-av python3-websockets python3-pil python3-numpy
  coturn janus chromium fonts-dejavu-core ffmpeg iproute2 nftables procps openssl util-linux
  lintian systemd man-db
)
# libFuzzer and the sanitizers; Debian's default clang (14) lacks std::source_location.
fuzz_packages=(clang-16 libclang-rt-16-dev)

packages=("${build_packages[@]}" "${run_packages[@]}")
[[ "${1:-}" == "--test" ]] && packages+=("${test_packages[@]}" "${fuzz_packages[@]}")
[[ "${1:-}" == "--fuzz" ]] && packages+=("${fuzz_packages[@]}")

sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js and npm run the viewer's unit and browser tests; an installed Node.js is kept, else
# Debian's own packages come in with the rest.
if [[ "${1:-}" == "--test" ]] && { ! command -v node || ! command -v npm; } >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# Builds the WebRTC library Vantrel uses on Linux (Debian's libtgowt, a snapshot of the tg_owt
# project from 5 January 2023) from that project's sources on a Mac, and installs it with its
# CMake package into a prefix (default: ~/.local/vantrel-deps). Not yet verified on a Mac.
#
#   scripts/macos/build-tg-owt.sh                  # clones, names the commit to pin, stops
#   TG_OWT_COMMIT=<40 hex digits> scripts/macos/build-tg-owt.sh   # builds exactly that commit
#
# Environment: TG_OWT_REPOSITORY (the project's git URL: its public repository, "tg_owt" of the
# desktop-app organisation on GitHub), TG_OWT_COMMIT (the commit to build), PREFIX, WORK_DIR.
#
# Nothing downloaded is built unless it is the commit named in TG_OWT_COMMIT: git checks that
# the checkout is exactly that commit (and its submodules exactly the commits it records).
# Review the commit once, then keep it pinned (for example in your shell profile).
#
# The library is built WITHOUT NDEBUG, like Debian's: its debug checks change its class layouts,
# and Vantrel's peer-connection code is compiled the same way.
set -euo pipefail
cd "$(dirname "$0")/../.."

repository=${TG_OWT_REPOSITORY:-https://github.com/desktop-app/tg_owt.git}
prefix=${PREFIX:-$HOME/.local/vantrel-deps}
work=${WORK_DIR:-$HOME/.cache/vantrel/tg_owt}
# The snapshot Debian 12 packages (0~git20230105): the peer-connection code is written against
# its interface.
snapshot_date=2023-01-06

if [[ ! -d "$work/.git" ]]; then
  mkdir -p "$(dirname "$work")"
  git clone "$repository" "$work"
fi
git -C "$work" fetch origin

commit=${TG_OWT_COMMIT:-}
if [[ -z "$commit" ]]; then
  candidate=$(git -C "$work" rev-list -n 1 --before="$snapshot_date" origin/HEAD)
  echo "The last commit before $snapshot_date is:"
  git -C "$work" log -1 --format='  %H %ad %s' --date=short "$candidate"
  echo "Review it, then build it with: TG_OWT_COMMIT=$candidate $0"
  exit 2
fi
if [[ ! "$commit" =~ ^[0-9a-f]{40}$ ]]; then
  echo "TG_OWT_COMMIT must be a full commit hash (40 hexadecimal digits)" >&2
  exit 2
fi
git -C "$work" -c advice.detachedHead=false checkout --force "$commit"
[[ "$(git -C "$work" rev-parse HEAD)" == "$commit" ]] || { echo "checkout is not $commit" >&2; exit 1; }
git -C "$work" submodule update --init --recursive --force

# The project's own macOS build names its dependencies' headers through TG_OWT_*_INCLUDE_PATH;
# here they come from Homebrew.
brew_prefix=$(brew --prefix)
cmake -S "$work" -B "$work/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS_RELEASE="-O2" -DCMAKE_CXX_FLAGS_RELEASE="-O2" \
  -DCMAKE_OSX_DEPLOYMENT_TARGET=13.0 \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_PREFIX_PATH="$brew_prefix;$(brew --prefix openssl@3);$(brew --prefix jpeg-turbo)" \
  -DBUILD_SHARED_LIBS=OFF \
  -DTG_OWT_SPECIAL_TARGET=mac \
  -DTG_OWT_LIBJPEG_INCLUDE_PATH="$(brew --prefix jpeg-turbo)/include" \
  -DTG_OWT_OPENSSL_INCLUDE_PATH="$(brew --prefix openssl@3)/include" \
  -DTG_OWT_OPUS_INCLUDE_PATH="$(brew --prefix opus)/include/opus" \
  -DTG_OWT_LIBVPX_INCLUDE_PATH="$(brew --prefix libvpx)/include" \
  -DTG_OWT_FFMPEG_INCLUDE_PATH="$(brew --prefix ffmpeg)/include"
cmake --build "$work/build" -j "$(sysctl -n hw.logicalcpu)"
cmake --install "$work/build"
echo "tg_owt is installed in $prefix. Build Vantrel with: PREFIX=$prefix scripts/macos/build.sh"

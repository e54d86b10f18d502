#!/usr/bin/env bash
# Runs a whole Vantrel session on this machine: installs what it needs, builds, starts
# vantrel-signaling on localhost and vantrel-host streaming the current X display — or, when
# there is none, a private Xvfb desktop with openbox and a few sample windows — and prints the
# session id and the viewer's address. Ctrl-C stops everything it started.
#
# Environment: VANTREL_PORT (default 8080) is the signaling server's port; VANTREL_PASSWORD,
# when set, protects the session; any other VANTREL_* setting reaches the host as usual.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target vantrel-host vantrel-signaling vantrel-test-window

port=${VANTREL_PORT:-8080}
work=$(mktemp -d)
pids=()
cleanup() {
  trap - EXIT INT TERM
  # Newest first, each one gone before the next (the host before the desktop it shares).
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    local pid=${pids[i]}
    kill -INT "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # FILE PATTERN SECONDS
  for _ in $(seq $(($3 * 10))); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "Timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}

# 1. The signaling server, which also serves the browser viewer.
build/server/vantrel-signaling --port "$port" --bind 127.0.0.1 >"$work/server.log" 2>&1 &
pids+=($!)
wait_for "$work/server.log" "Listening on" 10

# 2. A desktop: the current display, or a private one with sample windows.
if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo >/dev/null 2>&1; then
  mkfifo "$work/displayfd"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$work/displayfd" \
    >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  read -r display_number <"$work/displayfd"
  export DISPLAY=":$display_number"
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  sleep 0.5
  window=build/tests/tools/vantrel-test-window
  "$window" --title "bash - Terminal" --class terminal,Terminal --size 640x400 --pos 700,560 \
    --seed 3 >/dev/null 2>&1 &
  pids+=($!)
  "$window" --title "Pro-Q 3 (FabFilter)" --class fabfilter,FabFilter --size 520x360 --pos 1040,80 \
    --seed 2 >/dev/null 2>&1 &
  pids+=($!)
  "$window" --title "Mix Window - Reaper" --class reaper,REAPER --size 960x600 --pos 40,40 \
    --seed 1 >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.5
  echo "Started a private desktop on $DISPLAY with three sample windows: the Terminal is blocked,"
  echo "and the Reaper window, on top, is the one remote users may control."
fi

# 3. Sound: the current PulseAudio server, or a private one playing a quiet tone.
if ! pactl info >/dev/null 2>&1; then
  export XDG_RUNTIME_DIR="$work/pulse"
  mkdir -p "$XDG_RUNTIME_DIR"
  cat >"$work/pulse.pa" <<EOF
load-module module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=vantrel rate=48000 format=float32le channels=2
set-default-source vantrel.monitor
EOF
  HOME="$work" pulseaudio -n -F "$work/pulse.pa" --exit-idle-time=-1 --daemonize=no \
    >"$work/pulse.log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$work/pulse/native"
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  (sox -n -r 48000 -c 2 -b 32 -e floating-point -t raw - synth 3600 sine 440 vol 0.2 2>/dev/null |
     pacat --playback -d vantrel --format=float32le --rate=48000 --channels=2) >/dev/null 2>&1 &
  pids+=($!)
  echo "Started a private sound server playing a 440 Hz tone."
fi

# 4. The host agent.
(cd "$work" && exec "$root/build/host/src/main/vantrel-host" stream --server "ws://127.0.0.1:$port/ws") \
  > >(tee "$work/host.log") 2>&1 &
pids+=($!)
wait_for "$work/host.log" "Session created: [0-9a-f-]{36}" 30
session=$(grep -oE "Session created: [0-9a-f-]{36}" "$work/host.log" | head -1 | cut -d' ' -f3)
wait_for "$work/host.log" "Control page \(open it" 10 || true
control=$(grep -oE "Control page \(open it in a browser on this machine\): [^ ]+" "$work/host.log" | head -1 | sed 's/.*: //')

cat <<EOF

  Session id: $session
  Open the viewer: http://127.0.0.1:$port/?session=$session
  Your control page (who is in, pause, view only, what is shared): ${control:-not running}

Press Ctrl-C to stop everything.

EOF
wait "${pids[-1]}"

#!/usr/bin/env bash
# A private Janus (Debian's `janus`) for trying Vantrel's SFU mode out and for the tests:
#
#   scripts/janus.sh config DIR [PORT]   write a configuration into DIR
#   scripts/janus.sh start DIR [PORT]    write it and start Janus in the background
#   scripts/janus.sh stop DIR            stop the Janus started for DIR (by its process id)
#
# The configuration loads only the VideoRoom plugin and the WebSocket transport, bound to
# 127.0.0.1:PORT (default 8188); no HTTP, no Admin API, no event handlers or loggers. Room
# creation needs the VideoRoom admin key, read from VANTREL_SFU_ADMIN_KEY or from the file named
# by VANTREL_SFU_ADMIN_KEY_FILE (never from the command line); the written file is mode 0600.
# VANTREL_JANUS_IP overrides the bind address (e.g. to serve a namespace's own address).
set -euo pipefail

usage() { sed -n '2,12p' "$0" >&2; exit 2; }
(($# >= 2)) || usage
command=$1
dir=$2
port=${3:-8188}
bind_ip=${VANTREL_JANUS_IP:-127.0.0.1}

[[ "$port" =~ ^[0-9]+$ ]] && ((port > 0 && port < 65536)) || { echo "bad port: $port" >&2; exit 2; }
[[ "$bind_ip" =~ ^[0-9a-fA-F.:]+$ ]] || { echo "bad address: $bind_ip" >&2; exit 2; }

admin_key() {
  local key=${VANTREL_SFU_ADMIN_KEY:-}
  if [[ -z "$key" && -n "${VANTREL_SFU_ADMIN_KEY_FILE:-}" ]]; then
    key=$(head -n 1 "$VANTREL_SFU_ADMIN_KEY_FILE")
  fi
  if [[ -z "$key" ]]; then
    echo "set VANTREL_SFU_ADMIN_KEY or VANTREL_SFU_ADMIN_KEY_FILE" >&2
    exit 2
  fi
  # The key goes inside a quoted libconfig string.
  if [[ ! "$key" =~ ^[A-Za-z0-9._~+/=-]+$ ]]; then
    echo "the admin key may hold only letters, digits and ._~+/=-" >&2
    exit 2
  fi
  printf '%s' "$key"
}

write_config() {
  local key
  key=$(admin_key)
  mkdir -p "$dir"
  chmod 0700 "$dir"
  local libdir
  libdir=$(dirname "$(dpkg -L janus 2>/dev/null | grep -m1 '/janus/plugins/libjanus_videoroom.so$' || echo /usr/lib/x86_64-linux-gnu/janus/plugins/x)")
  local root=${libdir%/plugins}
  local other_plugins other_transports
  other_plugins=$(cd "$libdir" && ls libjanus_*.so | grep -v '^libjanus_videoroom.so$' | paste -sd, -)
  other_transports=$(cd "$root/transports" && ls libjanus_*.so | grep -v '^libjanus_websockets.so$' | paste -sd, -)
  umask 077
  cat >"$dir/janus.jcfg" <<EOF
general: {
	configs_folder = "$dir"
	plugins_folder = "$libdir"
	transports_folder = "$root/transports"
	events_folder = "$root/events"
	loggers_folder = "$root/loggers"
	debug_level = 4
	debug_timestamps = true
	debug_colors = false
	log_to_stdout = true
	session_timeout = 60
	protected_folders = ["/bin", "/boot", "/dev", "/etc", "/lib", "/proc", "/sbin", "/sys", "/usr", "/var"]
}
media: {
	rtp_port_range = "20000-40000"
}
nat: {
	nice_debug = false
	ignore_mdns = true
}
plugins: {
	disable = "$other_plugins"
}
transports: {
	disable = "$other_transports"
}
loggers: {
	disable = "libjanus_jsonlog.so"
}
events: {
	broadcast = false
}
EOF
  cat >"$dir/janus.transport.websockets.jcfg" <<EOF
general: {
	json = "compact"
	ws = true
	ws_port = $port
	ws_ip = "$bind_ip"
	wss = false
}
admin: {
	admin_ws = false
	admin_wss = false
}
EOF
  cat >"$dir/janus.plugin.videoroom.jcfg" <<EOF
general: {
	admin_key = "$key"
	lock_rtp_forward = true
	events = false
}
EOF
  chmod 0600 "$dir"/*.jcfg
}

case "$command" in
  config)
    write_config
    ;;
  start)
    write_config
    # Janus reads its configuration from DIR; -C: the core file.
    janus -C "$dir/janus.jcfg" -F "$dir" >"$dir/janus.log" 2>&1 &
    echo $! >"$dir/janus.pid"
    for _ in $(seq 100); do
      if grep -q "WebSockets thread started" "$dir/janus.log" 2>/dev/null; then
        echo "Janus on ws://$bind_ip:$port/ (pid $(cat "$dir/janus.pid"), log $dir/janus.log)"
        exit 0
      fi
      kill -0 "$(cat "$dir/janus.pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "Janus did not start; see $dir/janus.log" >&2
    exit 1
    ;;
  stop)
    [[ -f "$dir/janus.pid" ]] || exit 0
    pid=$(cat "$dir/janus.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/janus.pid"
    ;;
  *)
    usage
    ;;
esac

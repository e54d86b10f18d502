#!/usr/bin/env bash
# The Debian packages of this build tree: made by CPack from the built programs (no compile),
# checked with dpkg-deb, apt, lintian and systemd-analyze, then installed with dpkg into a
# throwaway copy of this system (overlays of /usr, /etc and /var in a private mount namespace,
# gone when the test ends) where the installed programs, manual pages and units are run and
# checked, and the packages removed and purged again.
#   package_test.sh BUILD_DIR
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs "$@" and fails on a non-zero status or on any output (systemd-analyze verify and man
# report problems as warnings and still exit 0).
silent() {
  local output
  output=$("$@" 2>&1) || fail "$* exited with status $?: $output"
  [[ -z "$output" ]] || fail "$* reported: $output"
}

# ---------------------------------------------------------------------------------------------
# Inside the private mount namespace: install, run, remove.
if [[ "${1:-}" == --installed ]]; then
  work=$2 version=$3
  layers=$work/layers
  mkdir -p "$layers"
  mount -t tmpfs vantrel-package-test "$layers"
  for dir in usr etc var; do
    mkdir -p "$layers/$dir/upper" "$layers/$dir/work"
    mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$layers/$dir/upper,workdir=$layers/$dir/work" "/$dir"
  done
  # The maintainer scripts talk to systemd when it runs; this test's must not reach the real one.
  if [[ -d /run/systemd ]]; then mount -t tmpfs vantrel-package-test /run/systemd; fi

  export DEBIAN_FRONTEND=noninteractive
  echo "== dpkg -i"
  dpkg -i "$work"/vantrel-host_*.deb "$work"/vantrel-signaling_*.deb
  for package in vantrel-host vantrel-signaling; do
    [[ "$(dpkg-query -W -f='${Status}' "$package")" == "install ok installed" ]] || fail "$package is not installed"
  done

  echo "== installed programs"
  [[ "$(/usr/bin/vantrel-host --version)" == "vantrel-host $version" ]] || fail "vantrel-host --version"
  [[ "$(/usr/bin/vantrel-signaling --version)" == "vantrel-signaling $version" ]] || fail "vantrel-signaling --version"
  /usr/bin/vantrel-signaling --help | grep -q '^Usage: vantrel-signaling' || fail "vantrel-signaling --help"
  [[ "$(stat -c %a:%U /etc/vantrel/signaling.conf)" == "600:root" ]] || fail "signaling.conf is not root's alone"

  echo "== manual pages"
  for program in vantrel-host vantrel-signaling; do
    page=$(man -w "$program") || fail "man finds no page of $program"
    # What lintian runs too: groff's warnings (the typeset page goes to /dev/null).
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || fail "man $page"
    [[ -z "$warnings" ]] || fail "groff warns about the page of $program: $warnings"
    text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
    # Every option the program's --help lists, and the docs' texts.
    help=$("/usr/bin/$program" --help)
    if [[ $program == vantrel-host ]]; then help+=$'\n'$("/usr/bin/$program" stream --help); fi
    for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
      grep -qF -- "$option" <<<"$text" || fail "the page of $program lacks $option"
    done
    case $program in
      vantrel-host) expected=(CONFIGURATION jpeg_quality allow_interact VANTREL_LOG 'systemctl --user enable') ;;
      vantrel-signaling) expected=(USAGE VANTREL_SIGNALING_TLS_CERT /etc/vantrel/signaling.conf 'GET /ice-servers') ;;
    esac
    for phrase in "${expected[@]}"; do
      grep -qF -- "$phrase" <<<"$text" || fail "the page of $program lacks \"$phrase\""
    done
  done

  echo "== systemd-analyze"
  if command -v systemd-analyze >/dev/null; then
    silent systemd-analyze verify /lib/systemd/system/vantrel-signaling.service
    mkdir -p "$work/runtime" && chmod 700 "$work/runtime"
    silent env XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user verify /usr/lib/systemd/user/vantrel-host.service
    echo "-- the server's unit"
    # --threshold counts tenths: 20 is an exposure of 2.0.
    systemd-analyze security --offline=yes --threshold=20 --no-pager /lib/systemd/system/vantrel-signaling.service ||
      fail "the server's unit is exposed more than 2.0"
    # The example drop-ins, installed as their comments say.
    dropins=/etc/systemd/system/vantrel-signaling.service.d
    mkdir -p "$dropins"
    cp /usr/share/doc/vantrel-signaling/examples/*.conf "$dropins/"
    silent systemd-analyze verify /lib/systemd/system/vantrel-signaling.service
    echo "-- with the example drop-ins (TLS credentials, a port below 1024)"
    systemd-analyze security --offline=yes --no-pager vantrel-signaling.service | tail -n 1
    rm -r "$dropins"
  else
    echo "systemd-analyze is not installed: units not checked"
  fi

  echo "== the installed server with the packaged settings, as an unprivileged user"
  settings=()
  while IFS= read -r setting; do settings+=("$setting"); done < <(grep -E '^[A-Z_]+=' /etc/vantrel/signaling.conf)
  # Any free port instead of the packaged 8080, which something else may use.
  env -i PATH=/usr/bin:/bin NO_COLOR=1 "${settings[@]}" VANTREL_SIGNALING_PORT=0 \
    setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/vantrel-signaling >"$work/server.log" 2>&1 &
  server=$!
  trap 'kill "$server" 2>/dev/null || true' EXIT
  port=
  for _ in $(seq 100); do
    port=$(grep -oE 'Listening on ws://127\.0\.0\.1:[0-9]+/ws' "$work/server.log" | grep -oE '[0-9]+/ws' | cut -d/ -f1) || true
    [[ -n "$port" ]] && break
    kill -0 "$server" 2>/dev/null || fail "the server ended: $(cat "$work/server.log")"
    sleep 0.1
  done
  [[ -n "$port" ]] || fail "the server does not listen: $(cat "$work/server.log")"
  python3 - "$port" <<'EOF' || fail "the installed server does not serve the installed viewer"
import sys, urllib.error, urllib.request
base = 'http://127.0.0.1:%s' % sys.argv[1]
page = urllib.request.urlopen(base + '/', timeout=10).read()
assert page == open('/usr/share/vantrel/viewer/index.html', 'rb').read(), 'not the viewer'
# ICE servers only for members of a session: a stranger is refused.
try:
    urllib.request.urlopen(base + '/ice-servers', timeout=10)
    raise AssertionError('/ice-servers answered a stranger')
except urllib.error.HTTPError as error:
    assert error.code == 403, error.code
EOF
  kill -TERM "$server"
  wait "$server" || fail "the server did not stop with status 0: $(cat "$work/server.log")"
  trap - EXIT

  echo "== dpkg -r, dpkg -P"
  dpkg -r vantrel-signaling
  [[ ! -e /usr/bin/vantrel-signaling && ! -e /lib/systemd/system/vantrel-signaling.service ]] || fail "remove left files"
  [[ -f /etc/vantrel/signaling.conf ]] || fail "remove took the settings"
  dpkg -P vantrel-signaling vantrel-host
  [[ ! -e /etc/vantrel/signaling.conf && ! -e /usr/bin/vantrel-host ]] || fail "purge left files"
  exit 0
fi

# ---------------------------------------------------------------------------------------------
build_dir=$(realpath "$1")
work=$(mktemp -d /tmp/vantrel-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

version=$("$build_dir/host/src/main/vantrel-host" --version | cut -d' ' -f2)
echo "== cpack ($version)"
cpack --config "$build_dir/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
mv "$work"/cpack/*.deb "$work/"
host_deb=$work/vantrel-host_${version}_amd64.deb
signaling_deb=$work/vantrel-signaling_${version}_amd64.deb
[[ -f "$host_deb" && -f "$signaling_deb" ]] || fail "cpack made $(ls "$work")"

echo "== control fields and file lists"
for deb in "$host_deb" "$signaling_deb"; do
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -f "$deb" Package Version Architecture Depends
  [[ "$(dpkg-deb -f "$deb" Version)" == "$version" ]] || fail "$package has another version"
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -q 'libc6 (>=' <<<"$depends" || fail "$package: no computed dependencies: $depends"
  if tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -E -- '-dev$'; then fail "$package depends on -dev packages"; fi
  # Every file, and each one where it belongs.
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||')
  case $package in
    vantrel-host)
      required=(usr/bin/vantrel-host usr/lib/systemd/user/vantrel-host.service
                usr/share/man/man1/vantrel-host.1.gz usr/share/doc/vantrel-host/examples/host.toml
                usr/share/doc/vantrel-host/copyright usr/share/doc/vantrel-host/changelog.gz)
      allowed='^(usr/bin/vantrel-host|usr/lib/systemd/user/vantrel-host\.service|usr/share/man/man1/vantrel-host\.1\.gz|usr/share/doc/vantrel-host/.*)$' ;;
    vantrel-signaling)
      required=(usr/bin/vantrel-signaling lib/systemd/system/vantrel-signaling.service
                etc/vantrel/signaling.conf usr/share/vantrel/viewer/index.html
                usr/share/man/man1/vantrel-signaling.1.gz usr/share/doc/vantrel-signaling/copyright
                usr/share/doc/vantrel-signaling/changelog.gz
                usr/share/doc/vantrel-signaling/examples/tls-credentials.conf)
      allowed='^(usr/bin/vantrel-signaling|lib/systemd/system/vantrel-signaling\.service|etc/vantrel/signaling\.conf|usr/share/vantrel/viewer/.*|usr/share/man/man1/vantrel-signaling\.1\.gz|usr/share/doc/vantrel-signaling/.*|usr/share/lintian/overrides/vantrel-signaling)$' ;;
  esac
  for path in "${required[@]}"; do grep -qx -- "$path" <<<"$files" || fail "$package lacks $path"; done
  stray=$(grep -vE -- "$allowed" <<<"$files" || true)
  [[ -z "$stray" ]] || fail "$package holds files that are not its own: $stray"
done
mkdir "$work/control"
dpkg-deb -e "$signaling_deb" "$work/control"
grep -qx /etc/vantrel/signaling.conf "$work/control/conffiles" || fail "signaling.conf is not a conffile"
dpkg-deb --fsys-tarfile "$signaling_deb" | tar -xO ./lib/systemd/system/vantrel-signaling.service >"$work/unit"
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes Restart=always \
               LimitNOFILE=8192 EnvironmentFile=/etc/vantrel/signaling.conf ExecStart=/usr/bin/vantrel-signaling; do
  grep -qx -- "$setting" "$work/unit" || fail "the server's unit lacks $setting"
done

echo "== dependencies resolve"
apt-get install --simulate --no-install-recommends "$host_deb" "$signaling_deb" >"$work/apt.log" 2>&1 ||
  fail "apt cannot install them: $(cat "$work/apt.log")"

echo "== lintian"
if command -v lintian >/dev/null; then
  lint_status=0
  lint=$(lintian --fail-on error,warning --display-info "$host_deb" "$signaling_deb" 2>&1) || lint_status=$?
  grep -v 'running with root privileges' <<<"$lint" || true
  ((lint_status == 0)) || fail "lintian found errors or warnings"
else
  echo "lintian is not installed: packages not linted"
fi

unshare --mount --propagation private -- "$0" --installed "$work" "$version"
echo "Debian packages: every check passed"

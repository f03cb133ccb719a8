#!/usr/bin/env bash
# The Debian package as it installs: built from the finished build tree, its control data
# checked, unpacked into a scratch root (dpkg -x) and the server started from there on a
# free port with a throw-away HOME; /health, the web page and the /docs assets must answer,
# log lines must take the journal's layout when stderr is the journal, SIGTERM must stop it
# cleanly, and systemd-analyze must accept both units. Takes a few seconds, no network.
#   tests/package/run.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build}" && pwd)

scratch=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then kill -KILL "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# Running and not yet a zombie (kill -0 succeeds on a zombie until it is waited for).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

fail() {
  echo "package test: $*" >&2
  if [ -f "$scratch/server.log" ]; then
    echo "--- server log ---" >&2
    cat "$scratch/server.log" >&2
  fi
  exit 1
}

# A full build precedes this: the package target then only installs and packs.
rm -f "$build"/tarnwick-console_*.deb
cmake --build "$build" --target package >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/tarnwick-console_*.deb)
[ -f "${debs[0]}" ] || fail "no package in $build"
deb=${debs[0]}

# Control data: shared libraries found by dpkg-shlibdeps, git and the run-time libcurl,
# the environment file kept as a conffile, the maintainer scripts executable.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libstdc++6 libssl3 git libcurl4 libsystemd0; do
  case ", $depends," in
    *", $needed "* | *", $needed,"*) ;;
    *) fail "Depends lacks $needed: $depends" ;;
  esac
done
mkdir "$scratch/control"
dpkg-deb -e "$deb" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = "/etc/default/tarnwick-console" ] || fail "conffiles: $(cat "$scratch/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$scratch/control/$script" ] || fail "$script missing or not executable"
done

root="$scratch/root"
dpkg -x "$deb" "$root"
for path in usr/sbin/tarnwick-console lib/systemd/system/tarnwick-console@.service \
            usr/lib/systemd/user/tarnwick-console.service etc/default/tarnwick-console \
            usr/share/man/man8/tarnwick-console.8.gz usr/share/doc/tarnwick-console/copyright \
            usr/share/tarnwick-console/static/index.html usr/share/tarnwick-console/docs-assets/swagger-ui-bundle.js; do
  [ -e "$root/$path" ] || fail "$path missing from the package"
done
[ "$(stat -c %a "$root/etc/default/tarnwick-console")" = 600 ] || fail "the environment file is not private"
"$root/usr/sbin/tarnwick-console" --version | grep -q '^tarnwick-console ' || fail "--version"

# The server from the unpacked tree. Its stderr is a file whose device and inode stand in
# for the journal's stream; port 0 lets it take a free port, read back from its log.
mkdir -p "$scratch/home"
log="$scratch/server.log"
: >"$log"
journal_stream=$(stat -c '%d:%i' "$log")
env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$scratch/home" APP_PORT=0 no_proxy=127.0.0.1 \
  TARNWICK_CONF_BACKUP_DIR="$scratch/backup" JOURNAL_STREAM="$journal_stream" TC_LOG_LEVEL=info \
  "$root/usr/sbin/tarnwick-console" 2>>"$log" >/dev/null &
server=$!

port=""
for _ in $(seq 100); do
  port=$(sed -n 's|.*Serving on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$log")
  [ -n "$port" ] && break
  alive "$server" || fail "the server exited at start"
  sleep 0.1
done
[ -n "$port" ] || fail "the server did not start within 10 s"
base="http://127.0.0.1:$port"

[ "$(curl -fsS --max-time 5 "$base/health")" = '{"status":"healthy"}' ] || fail "/health"
curl -fsS --max-time 5 "$base/" | grep -qi '<!doctype html' || fail "the web interface is not served"
curl -fsS --max-time 5 -o /dev/null "$base/docs/swagger-ui-bundle.js" || fail "the /docs assets are not served"
asset=$(curl -fsS --max-time 5 "$base/" | grep -o '/static/assets/[^"]*\.js' | head -1)
[ -n "$asset" ] || fail "no script named by the page"
curl -fsS --max-time 5 -o /dev/null "$base$asset" || fail "$asset is not served"

# The journal adds the time: every line is "<priority>[origin] text".
grep -q '^<6>\[main\] Serving on ' "$log" || fail "no journal-style start line"
if grep -v '^<[0-7]>\[' "$log" | grep -q .; then fail "lines without a priority prefix"; fi
if grep -Eq '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}' "$log"; then fail "time stamps in journal lines"; fi

kill -TERM "$server"
status=0
for _ in $(seq 150); do
  alive "$server" || break
  sleep 0.1
done
if alive "$server"; then fail "still running 15 s after SIGTERM"; fi
wait "$server" || status=$?
server=""
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -q '^<6>\[main\] Stopped' "$log" || fail "no orderly stop in the log"

# The units, checked offline (no running systemd needed). ExecStart points at the unpacked
# program so the check of the executable applies to what the package ships.
units="$scratch/units"
mkdir -p "$units" "$scratch/runtime"
chmod 700 "$scratch/runtime"
for unit in lib/systemd/system/tarnwick-console@.service usr/lib/systemd/user/tarnwick-console.service; do
  sed "s|^ExecStart=/usr/sbin/tarnwick-console|ExecStart=$root/usr/sbin/tarnwick-console|" "$root/$unit" \
    >"$units/$(basename "$unit")"
done
verify() {
  local out
  out=$("$@" 2>&1) || fail "systemd-analyze failed: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
}
verify systemd-analyze verify --man=no "$units/tarnwick-console@.service"
verify env XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze --user verify --man=no "$units/tarnwick-console.service"

echo "package test passed: $(basename "$deb")"

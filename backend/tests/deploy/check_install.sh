#!/bin/sh
# check_install.sh install|verify|tls-init CMAKE BUILD_DIR
#   install:  the install tree holds every file, the unit and the settings name
#             its paths, the settings are not world-readable, the binary is stripped
#   verify:   systemd-analyze verify finds nothing to say about the installed unit
#   tls-init: the installed service starts without GnuTLS initialising itself
set -eu
check=$1 cmake=$2 build=$3

if [ "$check" = verify ] && ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed here"
  exit 77
fi
if [ "$check" = tls-init ] && ! strace -o /dev/null true 2>/dev/null; then
  echo "strace is not installed here, or may not trace"
  exit 77
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
# As the README installs it.
"$cmake" --install "$build" --prefix "$prefix" --strip >/dev/null
unit=$prefix/lib/systemd/system/dealfeed.service
envfile=$prefix/etc/dealfeed/dealfeed.env

fail() { echo "$*"; exit 1; }

if [ "$check" = install ]; then
  for f in bin/dealfeed lib/systemd/system/dealfeed.service etc/dealfeed/dealfeed.env \
           share/dealfeed/redirects.json share/doc/dealfeed/README.md; do
    [ -e "$prefix/$f" ] || fail "missing after install: $f"
  done
  grep -qx "ExecStart=$prefix/bin/dealfeed" "$unit" || fail "ExecStart does not name the installed binary"
  grep -qx "EnvironmentFile=-$prefix/etc/dealfeed/dealfeed.env" "$unit" || fail "EnvironmentFile is not the installed one"
  ! grep -q /usr/local "$unit" || fail "the unit still names /usr/local"
  grep -qx "Environment=LOG_LEVEL=info" "$unit" || fail "the unit does not set LOG_LEVEL=info"
  [ "$(stat -c %a "$envfile")" = 640 ] || fail "dealfeed.env is mode $(stat -c %a "$envfile"), not 640"
  ! readelf -S "$prefix/bin/dealfeed" | grep -q '\.debug_' || fail "the installed binary is not stripped"
  # The example settings point at the document installed beside the binary,
  # and the service takes them: it gets as far as listening.
  rules=$(sed -n 's/^REDIRECT_RULES_URL=//p' "$envfile")
  [ "$rules" = "file://$prefix/share/dealfeed/redirects.json" ] || fail "dealfeed.env names rules at $rules"
  out=$(cd "$prefix" && env NO_COLOR=1 HTTP_PORT=99999 FORUM_API_URL=http://127.0.0.1:9 REDIRECT_RULES_URL="$rules" "$prefix/bin/dealfeed" 2>&1) && fail "the service ran on port 99999"
  echo "$out" | grep -q "ERR listen tcp :99999" || fail "the service did not take the installed settings: $out"
  # A second install keeps the operator's settings.
  echo "HTTP_PORT=9000" > "$envfile"
  "$cmake" --install "$build" --prefix "$prefix" --strip >/dev/null
  grep -qx "HTTP_PORT=9000" "$envfile" || fail "reinstall replaced dealfeed.env"
  exit 0
fi

if [ "$check" = tls-init ]; then
  # GnuTLS's initialisation looks for its system priority file first; a path
  # of our own shows whether it ran, whatever this machine has in /etc.
  work=$prefix/run
  mkdir "$work"
  ( cd "$work" && NO_COLOR=1 HTTP_PORT=0 FORUM_API_URL=http://127.0.0.1:9 \
      REDIRECT_RULES_URL=http://127.0.0.1:9/redirects.json GNUTLS_SYSTEM_PRIORITY_FILE="$work/gnutls-priorities" \
      strace -f -e trace=%file -o "$work/trace" \
      sh -c 'echo $$ > pid; exec "$0"' "$prefix/bin/dealfeed" 2>"$work/log" ) &
  tracer=$!
  for _ in $(seq 100); do
    grep -q "Serving requests on port" "$work/log" 2>/dev/null && break
    sleep 0.1
  done
  kill "$(cat "$work/pid")" 2>/dev/null || true
  wait "$tracer" || true
  grep -q "Serving requests on port" "$work/log" || fail "the service did not start: $(cat "$work/log")"
  grep -q libgnutls "$work/trace" || { echo "GnuTLS is not loaded here"; exit 77; }
  ! grep -q gnutls-priorities "$work/trace" || fail "GnuTLS initialised itself at start-up"
  exit 0
fi

# verify prints problems but exits 0 for most of them: any output is a failure.
out=$(systemd-analyze verify "$unit" 2>&1) || fail "$out"
[ -z "$out" ] || fail "$out"

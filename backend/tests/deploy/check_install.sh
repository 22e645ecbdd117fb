#!/bin/sh
# check_install.sh install|verify CMAKE BUILD_DIR
#   install: the install tree holds every file, and the unit names its paths
#   verify:  systemd-analyze verify finds nothing to say about the installed unit
set -eu
check=$1 cmake=$2 build=$3

if [ "$check" = verify ] && ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed here"
  exit 77
fi

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/dealfeed.service

fail() { echo "$*"; exit 1; }

if [ "$check" = install ]; then
  for f in bin/dealfeed lib/systemd/system/dealfeed.service etc/dealfeed/dealfeed.env \
           share/dealfeed/redirects.json share/doc/dealfeed/README.md; do
    [ -e "$prefix/$f" ] || fail "missing after install: $f"
  done
  grep -qx "ExecStart=$prefix/bin/dealfeed" "$unit" || fail "ExecStart does not name the installed binary"
  grep -qx "EnvironmentFile=-$prefix/etc/dealfeed/dealfeed.env" "$unit" || fail "EnvironmentFile is not the installed one"
  ! grep -q /usr/local "$unit" || fail "the unit still names /usr/local"
  # A second install keeps the operator's settings.
  echo "HTTP_PORT=9000" > "$prefix/etc/dealfeed/dealfeed.env"
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  grep -qx "HTTP_PORT=9000" "$prefix/etc/dealfeed/dealfeed.env" || fail "reinstall replaced dealfeed.env"
  exit 0
fi

# verify prints problems but exits 0 for most of them: any output is a failure.
out=$(systemd-analyze verify "$unit" 2>&1) || fail "$out"
[ -z "$out" ] || fail "$out"

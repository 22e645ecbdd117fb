#!/usr/bin/env bash
# check_package.sh [PACKAGE_DIR]: builds the Debian package (`make package`),
# installs it with apt, runs the installed service as its user with the
# installed settings against the sample forum, reinstalls it over edited
# settings, removes it, purges it. It installs and purges the package dealfeed
# on this machine, so it needs root and refuses (exit 77) where a dealfeed
# package, user or state is there already. CI runs it after the suite.
set -euo pipefail

root=$(cd "$(dirname "$0")/../../.." && pwd)
out=${1:-$root/build-package}

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "needs root: it installs and purges the package"
for tool in dpkg dpkg-query apt-get runuser python3; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed here"
done
status() { dpkg-query -W -f='${db:Status-Abbrev}' dealfeed 2>/dev/null || true; }
case $(status) in "" | un* | pn*) ;; *) skip "a dealfeed package is on this machine ($(status)); this check would purge it" ;; esac
! getent passwd dealfeed >/dev/null || skip "a user dealfeed exists; the purge would delete it"
[ ! -e /var/lib/dealfeed ] || skip "/var/lib/dealfeed exists; the purge would delete it"
[ ! -e /etc/dealfeed ] || skip "/etc/dealfeed exists; the purge would delete it"

work=$(mktemp -d)
pids=()
policy=/usr/sbin/policy-rc.d
own_policy=""
cleanup() {
  for pid in ${pids[@]+"${pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  case $(status) in "" | un* | pn*) ;; *) DEBIAN_FRONTEND=noninteractive apt-get purge -y -q dealfeed >/dev/null 2>&1 || dpkg --purge dealfeed >/dev/null 2>&1 || true ;; esac
  # None of these was here before: what a failed purge left goes too.
  if [ -n "$(dpkg-statoverride --list /etc/dealfeed/dealfeed.env)" ]; then dpkg-statoverride --remove /etc/dealfeed/dealfeed.env || true; fi
  if getent passwd dealfeed >/dev/null; then userdel dealfeed || true; fi
  if getent group dealfeed >/dev/null; then groupdel dealfeed || true; fi
  rm -rf /etc/dealfeed /var/lib/dealfeed
  [ -z "$own_policy" ] || rm -f "$policy"
  rm -rf "$work"
}
trap cleanup EXIT

make -C "$root" --no-print-directory package PACKAGE_DIR="$out"
arch=$(dpkg --print-architecture)
debs=("$out"/dealfeed_*_"$arch".deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "make package left ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
echo "package: $deb"

# What the package says of itself.
project=$(sed -n 's/^project(dealfeed VERSION \([^ )]*\).*/\1/p' "$root/CMakeLists.txt")
version=$(dpkg-deb -f "$deb" Version)
case $version in "$project"-*) ;; *) fail "package version $version is not the project's $project" ;; esac
depends=$(dpkg-deb -f "$deb" Depends)
for dep in adduser libc6 libcurl4 libpcre2-8-0; do
  grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends names no $dep: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/dealfeed/dealfeed.env ||
  fail "dealfeed.env is not a conffile"
contents=$(dpkg-deb -c "$deb")
for f in usr/sbin/dealfeed lib/systemd/system/dealfeed.service etc/dealfeed/dealfeed.env \
         usr/share/dealfeed/redirects.json usr/share/man/man8/dealfeed.8.gz \
         usr/share/doc/dealfeed/README.md usr/share/doc/dealfeed/changelog.Debian.gz \
         usr/share/doc/dealfeed/copyright usr/share/doc/dealfeed/examples/alerts.json; do
  grep -q " \./$f$" <<<"$contents" || fail "the package holds no /$f"
done
! grep -Eq ' \./(usr/)?(local|var|run)/' <<<"$contents" || fail "the package ships files under /usr/local, /var or /run"

# Starts of the service belong to the test alone, wherever systemd runs:
# deb-systemd-invoke asks policy-rc.d.
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  own_policy=yes
fi
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get "$@" -y -q -o Dpkg::Use-Pty=0 >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get $* failed"; }; }
apt_get install "$deb"
[ "$(status)" = "ii " ] || fail "dealfeed is not installed after apt-get install: $(status)"

# The user, the settings and the state, as the maintainer scripts make them.
id -u dealfeed >/dev/null 2>&1 || fail "no user dealfeed"
[ "$(id -gn dealfeed)" = dealfeed ] || fail "dealfeed's group is $(id -gn dealfeed)"
[ "$(getent passwd dealfeed | cut -d: -f6)" = /nonexistent ] || fail "dealfeed has a home: $(getent passwd dealfeed)"
envfile=/etc/dealfeed/dealfeed.env
[ "$(stat -c '%a %U %G' $envfile)" = "640 root dealfeed" ] || fail "$envfile is $(stat -c '%a %U %G' $envfile)"
[ "$(stat -c '%a %U %G' /var/lib/dealfeed)" = "750 dealfeed dealfeed" ] ||
  fail "/var/lib/dealfeed is $(stat -c '%a %U %G' /var/lib/dealfeed)"
! readelf -S /usr/sbin/dealfeed | grep -q '\.debug_' || fail "/usr/sbin/dealfeed is not stripped"
unit=/lib/systemd/system/dealfeed.service
for line in ExecStart=/usr/sbin/dealfeed EnvironmentFile=-$envfile User=dealfeed Group=dealfeed \
            StateDirectory=dealfeed StateDirectoryMode=0750 \
            Documentation=file:///usr/share/doc/dealfeed/README.md; do
  grep -qx "$line" $unit || fail "the unit has no $line"
done
! grep -q '^DynamicUser=' $unit || fail "the unit makes a dynamic user beside the static one"
! grep -q /usr/local $unit $envfile || fail "the unit or the settings name /usr/local"
grep -qx 'REDIRECT_RULES_URL=file:///usr/share/dealfeed/redirects.json' $envfile ||
  fail "the settings name another rules document: $(grep REDIRECT_RULES_URL $envfile)"
grep -qx 'DATABASE_URL=sqlite:///var/lib/dealfeed/dealfeed.db' $envfile ||
  fail "the settings keep the database elsewhere: $(grep DATABASE_URL $envfile || echo none)"
python3 -m json.tool /usr/share/doc/dealfeed/examples/alerts.json >/dev/null || fail "alerts.json is not JSON"
# The page documents every setting of the installed README's table.
tags=$(zcat /usr/share/man/man8/dealfeed.8.gz | awk 'tag { print; tag = 0 } /^\.TP$/ { tag = 1 }')
for name in $(sed -n '/^## Configuration/,/^## /p' /usr/share/doc/dealfeed/README.md |
              grep '^| `' | cut -d'|' -f2 | grep -o '`[^`]*`' | tr -d '`'); do
  grep -qF "\\fB$name\\fR" <<<"$tags" || fail "dealfeed(8) has no entry for $name"
done
# Enabled at install, as debhelper's snippets do wherever init-system-helpers is.
wants=/etc/systemd/system/multi-user.target.wants/dealfeed.service
if command -v deb-systemd-helper >/dev/null 2>&1; then
  [ "$(readlink $wants)" = $unit ] || fail "the unit is not enabled: $wants"
fi
if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(systemd-analyze verify $unit 2>&1) && [ -z "$out" ] || fail "systemd-analyze verify: $out"
fi

# The installed binary, as its user, with the installed settings (as the unit
# would run it: from /, no .env), against the sample forum.
python3 "$root/demo/forum.py" --port 0 >"$work/forum.out" 2>"$work/forum.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/forum.out" ] && break; sleep 0.1; done
forum=$(grep -o 'http://[^ ]*' "$work/forum.out" | head -n1) || fail "the sample forum did not start: $(cat "$work/forum.log")"
settings=()
while IFS= read -r line; do settings+=("$line"); done < <(grep -E '^[A-Za-z_][A-Za-z0-9_]*=' $envfile)
(cd / && exec runuser -u dealfeed -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin NO_COLOR=1 LOG_LEVEL=info \
   "${settings[@]}" FORUM_API_URL="$forum" HTTP_PORT=0 /usr/sbin/dealfeed) >"$work/service.log" 2>&1 &
service=$!
pids+=($service)
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/.*Listening on :\([0-9][0-9]*\) .*/\1/p' "$work/service.log" | head -n1)
  [ -n "$port" ] && break
  kill -0 $service 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || fail "the installed service did not start: $(cat "$work/service.log")"
topics=$(python3 - "$port" <<'EOF'
import json, sys, time, urllib.request
url = "http://127.0.0.1:%s/api/v1/topics" % sys.argv[1]
deadline = time.monotonic() + 60
while True:
    body = json.load(urllib.request.urlopen(url, timeout=10))
    if isinstance(body, list) and body or time.monotonic() > deadline:
        break
    time.sleep(0.2)
print(len(body) if isinstance(body, list) else "none: %r" % body)
EOF
) || fail "/api/v1/topics did not answer: $(tail -n 20 "$work/service.log")"
case $topics in none*) fail "no list published: $topics; $(tail -n 20 "$work/service.log")" ;; esac
echo "the installed service published $topics topics"
# Binaries from before the store ignore DATABASE_URL: their README's settings
# table has no row for it.
if grep -q '^| `DATABASE_URL`' /usr/share/doc/dealfeed/README.md; then
  [ -f /var/lib/dealfeed/dealfeed.db ] || fail "no database in /var/lib/dealfeed: $(ls -la /var/lib/dealfeed)"
  [ "$(stat -c %U /var/lib/dealfeed/dealfeed.db)" = dealfeed ] || fail "the database is not the service's own"
else
  echo "skipped: the database in the state directory (the installed README lists no DATABASE_URL setting: the binary predates the store)"
fi
kill $service
wait $service 2>/dev/null || true

# An edited conffile survives a reinstall, with its owner and mode.
sed -i 's/^#HTTP_PORT=.*/HTTP_PORT=9000/' $envfile
grep -qx HTTP_PORT=9000 $envfile || fail "the settings have no #HTTP_PORT line to edit"
apt_get install --reinstall "$deb"
grep -qx HTTP_PORT=9000 $envfile || fail "the reinstall replaced the edited settings"
[ "$(stat -c '%a %U %G' $envfile)" = "640 root dealfeed" ] || fail "after the reinstall $envfile is $(stat -c '%a %U %G' $envfile)"
! ls /etc/dealfeed/*.dpkg-* >/dev/null 2>&1 || fail "the reinstall left $(ls /etc/dealfeed/*.dpkg-*)"

# remove keeps the settings, the state and the user.
apt_get remove dealfeed
[ "$(status)" = "rc " ] || fail "after remove, dealfeed is $(status)"
[ ! -e /usr/sbin/dealfeed ] || fail "remove left /usr/sbin/dealfeed"
grep -qx HTTP_PORT=9000 $envfile || fail "remove took the settings"
[ -d /var/lib/dealfeed ] || fail "remove took the state directory"
id -u dealfeed >/dev/null 2>&1 || fail "remove took the user"

# purge takes everything.
apt_get purge dealfeed
case $(status) in "" | un* | pn*) ;; *) fail "after purge, dealfeed is $(status)" ;; esac
! getent passwd dealfeed >/dev/null || fail "purge left the user dealfeed"
! getent group dealfeed >/dev/null || fail "purge left the group dealfeed"
for f in /etc/dealfeed /var/lib/dealfeed /usr/sbin/dealfeed $unit $wants /usr/share/doc/dealfeed /usr/share/dealfeed; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || fail "purge left $f"
done
[ -z "$(dpkg-statoverride --list $envfile)" ] || fail "purge left the statoverride of $envfile"
echo "package: built, installed, run, reinstalled, removed and purged"

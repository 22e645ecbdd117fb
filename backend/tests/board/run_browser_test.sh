#!/bin/sh
# Runs the browser tests, or skips them (77) naming what is not installed.
# run_browser_test.sh PYTHON board_test.py ARGS...
python=$1
missing=""
command -v chromium >/dev/null 2>&1 || [ -x /usr/bin/chromium ] || missing="$missing chromium"
command -v chromedriver >/dev/null 2>&1 || [ -x /usr/bin/chromedriver ] || missing="$missing chromium-driver"
"$python" -c 'import selenium' >/dev/null 2>&1 || missing="$missing python3-selenium"
[ -f "$4" ] || missing="$missing axe-core($4)"
if [ -n "$missing" ]; then
  echo "skipped, not installed:$missing"
  exit 77
fi
exec "$@"

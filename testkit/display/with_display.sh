#!/usr/bin/env bash
# Runs a command under an Xvfb display of its own: with_display.sh COMMAND [ARG...]; exits with
# the command's status. The server picks a free display number itself and writes it once it
# takes clients (-displayfd), so that tests started side by side never meet on one display:
# xvfb-run -a looks for a free number first and starts its server after, so two of them could
# take the same number, and the loser's client was refused by the winner's server
# ("Authorization required ... cannot open a display"). The display takes local clients only,
# with no cookie. PALV_XVFB_SCREEN sets the screen (1280x900x24).
set -euo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/palv-display.XXXXXX")
xvfb=
stop() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap stop EXIT
trap 'exit 143' TERM INT

Xvfb -displayfd 3 -screen 0 "${PALV_XVFB_SCREEN:-1280x900x24}" -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
number=
for _ in $(seq 300); do
  read -r number < "$dir/display" || true
  [ -n "$number" ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "with_display: Xvfb ended before it took clients:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ -z "$number" ]; then
  echo "with_display: Xvfb gave no display within 30 s" >&2
  exit 1
fi

status=0
env -u XAUTHORITY DISPLAY=":$number" "$@" || status=$?
exit "$status"

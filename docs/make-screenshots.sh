#!/bin/sh
# Makes the README screenshots with the program's own --screenshot, on a
# private Xvfb server (never the caller's display).
#   docs/make-screenshots.sh [path/to/prioscope]
# (default: build/prioscope from make build, else build-test/prioscope from make check)
# Writes docs/window-dark.png (tokyo-night) and docs/window-light.png (github-light).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
binary=${1:-"$here/../build/prioscope"}
if [ $# -eq 0 ] && [ ! -x "$binary" ] && [ -x "$here/../build-test/prioscope" ]; then
  binary="$here/../build-test/prioscope"
fi
[ -x "$binary" ] || { echo "no prioscope binary at $binary (run make build first)" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is missing (apt-get install xvfb xfonts-base)" >&2; exit 1; }

# -displayfd picks a free display number and reports it on the pipe.
fifo=$(mktemp -u /tmp/prioscope-shots-XXXXXX)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$fifo"' EXIT INT TERM
read -r number <"$fifo"
[ -n "$number" ] || { echo "Xvfb did not start" >&2; exit 1; }

shoot() {  # theme, output file
  rm -f "$2"
  DISPLAY=":$number" "$binary" --theme "$1" --screenshot "$2" >/dev/null
  echo "$1 -> $2"
}
shoot tokyo-night "$here/window-dark.png"
shoot github-light "$here/window-light.png"

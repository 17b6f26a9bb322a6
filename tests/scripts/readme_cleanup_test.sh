#!/usr/bin/env bash
# The clean-up lines of README.md (卸载: the fenced block that removes the data folder), copied out
# of the README and run as written, each line in turn as a terminal runs it, in a throwaway home:
# with the XDG folders set into the temporary folder and without them, and with and without a
# mimeapps.list. Each case: every line exits 0, the client's folders and the handler's desktop entry
# are gone, and mimeapps.list keeps every line but the orvanta:// association.
#   tests/scripts/readme_cleanup_test.sh [PROJECT_DIR]
set -uo pipefail
ROOT=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
APP_ID=com.orvanta.supply-client

# The block under "### 卸载" that names the data folder.
LINES=$SCRATCH/lines.sh
awk -v app="$APP_ID" '
  /^### / { inside = ($0 == "### 卸载") }
  inside && /^```sh$/ { block = ""; open = 1; next }
  inside && open && /^```$/ { open = 0; if (index(block, app)) { printf "%s", block; exit } next }
  open { block = block $0 "\n" }
' "$ROOT/README.md" >"$LINES"
if ! grep -q "$APP_ID" "$LINES"; then
  echo "FAIL: README.md has no clean-up block under ### 卸载"
  exit 1
fi

failures=0
fail() { echo "FAIL [$CASE]: $*"; failures=$((failures + 1)); }

MIMEAPPS='[Default Applications]
text/html=firefox.desktop
x-scheme-handler/orvanta=orvanta-handler.desktop
x-scheme-handler/https=firefox.desktop

[Added Associations]
x-scheme-handler/orvanta=orvanta-handler.desktop;
image/png=org.gnome.eog.desktop;
'
KEPT='[Default Applications]
text/html=firefox.desktop
x-scheme-handler/https=firefox.desktop

[Added Associations]
image/png=org.gnome.eog.desktop;
'

# run_case <name> <xdg|home> <with-mimeapps|without-mimeapps>
run_case() {
  CASE=$1
  local where=$2 mime=$3 home=$SCRATCH/$1/home data cache config
  local env=(HOME="$home" PATH="$PATH" LANG=C.UTF-8)
  mkdir -p "$home"
  if [ "$where" = xdg ]; then
    data=$SCRATCH/$1/xdg/data cache=$SCRATCH/$1/xdg/cache config=$SCRATCH/$1/xdg/config
    env+=(XDG_DATA_HOME="$data" XDG_CACHE_HOME="$cache" XDG_CONFIG_HOME="$config")
  else
    data=$home/.local/share cache=$home/.cache config=$home/.config
  fi
  # What the client leaves: its data and cache folders, the desktop entry a copy not installed
  # from the package writes for orvanta:// (and another application's beside it), the association.
  mkdir -p "$data/$APP_ID/logs" "$cache/$APP_ID/WebKitCache" "$data/applications" "$config"
  echo '{}' >"$data/$APP_ID/config.json"
  echo x >"$cache/$APP_ID/WebKitCache/entry"
  printf '[Desktop Entry]\nName=Orvanta\n' >"$data/applications/orvanta-handler.desktop"
  printf '[Desktop Entry]\nName=Other\n' >"$data/applications/other.desktop"
  [ "$mime" = with-mimeapps ] && printf '%s' "$MIMEAPPS" >"$config/mimeapps.list"

  local n=0 line out rc
  while IFS= read -r line; do
    n=$((n + 1))
    [ -z "$line" ] && continue
    out=$(cd "$home" && env -i "${env[@]}" bash -c "$line" 2>&1)
    rc=$?
    [ $rc -ne 0 ] && fail "line $n exits $rc ($out): $line"
  done <"$LINES"

  [ -e "$data/$APP_ID" ] && fail "the data folder is left"
  [ -e "$cache/$APP_ID" ] && fail "the cache folder is left"
  [ -e "$data/applications/orvanta-handler.desktop" ] && fail "the handler's desktop entry is left"
  [ -f "$data/applications/other.desktop" ] || fail "another application's desktop entry went too"
  if [ "$mime" = with-mimeapps ]; then
    [ "$(cat "$config/mimeapps.list")" = "$(printf '%s' "$KEPT")" ] ||
      fail "mimeapps.list should keep every other line: $(cat "$config/mimeapps.list")"
  else
    [ -e "$config/mimeapps.list" ] && fail "a mimeapps.list was made"
  fi
}

run_case xdg-with-mimeapps xdg with-mimeapps
run_case xdg-without-mimeapps xdg without-mimeapps
run_case home-with-mimeapps home with-mimeapps
run_case home-without-mimeapps home without-mimeapps

if [ $failures -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "the README's clean-up lines pass in every case"

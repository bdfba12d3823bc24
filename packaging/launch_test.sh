#!/usr/bin/env bash
# The staged install launched as a desktop outside GNOME, KDE and XFCE launches it: xdg-open in
# its generic mode (XDG_CURRENT_DESKTOP unset) opens a PDF with the installed entry's program, the
# window's WM_CLASS is the entry's StartupWMClass, an orvantahq: link goes through the handler the
# app wrote at start to the running app, and `--uninstall-cleanup` asks that app to quit before it
# removes the data under it (and removes nothing beside one that cannot answer).
#   launch_test.sh BUILD_DIR
set -u
build=$1
stage=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$stage"
}
trap cleanup EXIT
fails=0
fail() { echo "FAIL $1"; fails=$((fails + 1)); }
wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds
  local until=$((SECONDS + $1))
  shift
  until "$@"; do [ "$SECONDS" -ge "$until" ] && return 1; sleep 0.1; done
}
for tool in Xvfb dbus-daemon xdg-open xdg-mime xprop xdotool setsid; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 0; }
done
root=$stage/usr
cmake --install "$build" --prefix "$root" >"$stage/log" 2>&1 || { cat "$stage/log"; exit 1; }
entry=$root/share/applications/com.orvanta.desktop.desktop
grep -qx "Exec=$root/bin/orvanta %U" "$entry" || fail "the entry's Exec: $(grep ^Exec= "$entry")"

# A display and a session bus of the test's own.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$stage/display" 2>/dev/null &
pids+=($!)
wait_for 20 test -s "$stage/display" || { echo "FAIL Xvfb did not start"; exit 1; }
bus=unix:path=$stage/bus
dbus-daemon --session --nofork --address="$bus" >/dev/null 2>&1 &
pids+=($!)
wait_for 20 test -S "$stage/bus" || { echo "FAIL dbus-daemon did not start"; exit 1; }
mkdir -p "$stage/home" "$stage/run"
chmod 700 "$stage/run"
env_of_desktop=(env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION
  -u GNOME_DESKTOP_SESSION_ID -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u BROWSER
  HOME="$stage/home" XDG_RUNTIME_DIR="$stage/run" XDG_DATA_DIRS="$root/share:/usr/share"
  DISPLAY=":$(cat "$stage/display")" DBUS_SESSION_BUS_ADDRESS="$bus" GDK_BACKEND=x11
  NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 OV_UPDATE_CHECK=0)
in_desktop() { "${env_of_desktop[@]}" "$@"; }
in_desktop xdg-mime default com.orvanta.desktop.desktop application/pdf
printf '%%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%%%EOF\n' \
  >"$stage/notes.pdf"

# The PDF through xdg-open: the installed program starts with it (xdg-open waits for it).
# A session of its own, so that what it started ends with it.
"${env_of_desktop[@]}" setsid xdg-open "$stage/notes.pdf" >"$stage/app.out" 2>"$stage/app.err" &
opener=$!
pids+=("$opener")
window_of() { in_desktop xdotool search --name '^OrvantaHQ$' 2>/dev/null | head -n 1; }
has_window() { [ -n "$(window_of)" ]; }
if ! wait_for 40 has_window; then
  fail "xdg-open did not start the app: $(cat "$stage/app.err")"
  exit "$fails"
fi
window=$(window_of)
class=$(in_desktop xprop -id "$window" WM_CLASS)
wanted=$(sed -n 's/^StartupWMClass=//p' "$entry")
[ "$class" = "WM_CLASS(STRING) = \"$wanted\", \"$wanted\"" ] ||
  fail "WM_CLASS beside StartupWMClass=$wanted: $class"
app_pid=$(in_desktop xprop -id "$window" _NET_WM_PID | sed -n 's/.* = //p')
tr '\0' '\n' <"/proc/$app_pid/cmdline" >"$stage/cmdline"
[ "$(readlink -f "/proc/$app_pid/exe")" = "$(readlink -f "$root/libexec/orvanta/orvanta")" ] &&
  grep -qx "$stage/notes.pdf" "$stage/cmdline" ||
  fail "the app runs as $(readlink -f "/proc/$app_pid/exe") with $(cat "$stage/cmdline")"

# The link handler the app wrote at start opens the installed program, which hands the link to
# the running app and ends.
handler=$stage/home/.local/share/applications/com.orvanta.desktop-handler.desktop
wait_for 20 test -s "$handler" || fail "no link handler"
grep -qx "Exec=$root/bin/orvanta %u" "$handler" || fail "the handler's Exec: $(grep ^Exec= "$handler")"
wait_for 20 grep -q "^x-scheme-handler/orvantahq=com.orvanta.desktop-handler.desktop" \
  "$stage/home/.config/mimeapps.list" 2>/dev/null || fail "the handler was not made the default"
in_desktop timeout 30 xdg-open "orvantahq://signed-in" >"$stage/link.out" 2>&1
status=$?
[ "$status" = 0 ] || fail "xdg-open of a link: status $status, $(cat "$stage/link.out")"
kill -0 "$app_pid" 2>/dev/null || fail "the running app ended on the link"

# The clean-up while the app runs: the app is asked to quit first, then its data goes.
data=$stage/home/.local/share/com.orvanta.desktop
wait_for 20 test -d "$data" || fail "the app made no data directory"
in_desktop timeout 60 "$root/bin/orvanta" --uninstall-cleanup >"$stage/cleanup.out" 2>&1
status=$?
[ "$status" = 0 ] || fail "--uninstall-cleanup beside the running app: status $status, $(cat "$stage/cleanup.out")"
kill -0 "$app_pid" 2>/dev/null && fail "the running app was not asked to quit"
wait_for 20 sh -c "! kill -0 $opener 2>/dev/null" || fail "xdg-open did not end with the app"
sleep 0.5
[ -e "$data" ] && fail "the data directory is still there: $(ls -A "$data")"
[ -e "$handler" ] && fail "the link handler is still there"
# An instance that cannot answer (stopped here) is not pulled from under: one line, status 1,
# nothing removed.
"${env_of_desktop[@]}" setsid "$root/bin/orvanta" >"$stage/again.out" 2>&1 &
again=$!
pids+=("$again")
wait_for 40 has_window || fail "the app did not start again: $(cat "$stage/again.out")"
wait_for 20 test -d "$data" || fail "the app made no data directory again"
again_pid=$(in_desktop xprop -id "$(window_of)" _NET_WM_PID | sed -n 's/.* = //p')
kill -STOP "$again_pid"
in_desktop timeout 60 "$root/bin/orvanta" --uninstall-cleanup >"$stage/cleanup.out" 2>&1
status=$?
kill -CONT "$again_pid"
[ "$status" = 1 ] && [ "$(wc -l <"$stage/cleanup.out")" = 1 ] &&
  grep -q "^\[cleanup\] nothing removed: the running instance did not quit when asked" "$stage/cleanup.out" ||
  fail "--uninstall-cleanup beside a stopped app: status $status, $(cat "$stage/cleanup.out")"
[ -d "$data" ] || fail "the data went from under a running app"
[ "$fails" = 0 ] && echo "launch: all checks passed"
exit "$fails"

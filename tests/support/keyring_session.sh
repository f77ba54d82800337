#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked Secret
# Service keyring and a throw-away home folder, so tests never touch the
# user's own keyring.
set -eu
home=$(mktemp -d)
status=0
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null && "$@"' \
  sh "$@" || status=$?
rm -rf "$home"
exit $status

#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked Secret
# Service keyring and a throw-away home folder, so tests never touch the
# user's own keyring.
#
# The daemon's parent returns as soon as it has forked: the keyring is
# unlocked and the service's name taken only later. A command that reached the
# bus before would have the bus start a second, locked daemon that asks for a
# password, so the command starts once the name has appeared (which the daemon
# takes after unlocking). The wait does not start a daemon itself.
set -eu
home=$(mktemp -d)
status=0
HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null &&
   gdbus wait --session --timeout 120 org.freedesktop.secrets && "$@"' \
  sh "$@" || status=$?
rm -rf "$home"
exit $status

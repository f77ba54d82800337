#!/bin/sh
# Runs a command as an ordinary user with a throw-away home folder: as
# "nobody" when started as root, else as the caller.
set -eu
home=$(mktemp -d)
chmod 0777 "$home"
status=0
if [ "$(id -u)" -eq 0 ]; then
  # The build tree may sit below a folder only root can enter (a checkout in
  # a private temporary folder): run a copy of the program from the home.
  program="$home/$(basename "$1")"
  cp "$1" "$program"
  chmod 0755 "$program"
  shift
  setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$home" TMPDIR=/tmp \
    "$program" "$@" || status=$?
else
  env HOME="$home" "$@" || status=$?
fi
rm -rf "$home"
exit $status

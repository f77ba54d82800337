#!/bin/sh
# Runs a command as an ordinary user with a throw-away home folder: as
# "nobody" when started as root, else as the caller.
set -eu
home=$(mktemp -d)
chmod 0777 "$home"
status=0
if [ "$(id -u)" -eq 0 ]; then
  setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$home" TMPDIR=/tmp "$@" ||
    status=$?
else
  env HOME="$home" "$@" || status=$?
fi
rm -rf "$home"
exit $status

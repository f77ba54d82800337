#!/bin/sh
# Runs a command as an ordinary user with a throw-away home folder: as
# "nobody" when started as root, else as the caller.
set -eu
home=$(mktemp -d)
chmod 0777 "$home"
status=0
if [ "$(id -u)" -eq 0 ]; then
  # A build tree below a folder only root can enter (a checkout in a private
  # temporary folder) cannot be run by the other user: skip (ctest code 77).
  if ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$1"; then
    echo "skipped: nobody cannot reach $1"
    rm -rf "$home"
    exit 77
  fi
  setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$home" TMPDIR=/tmp "$@" ||
    status=$?
else
  env HOME="$home" "$@" || status=$?
fi
rm -rf "$home"
exit $status

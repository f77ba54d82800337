#!/bin/bash
# as_user.sh [--with VARIABLE=FILE]... PROGRAM [ARGUMENT]...
#
# Runs PROGRAM as an ordinary user with a throw-away home folder: as "nobody"
# when started as root, else as the caller. Each --with names a file the
# program needs (a program it checks or starts), handed to it in the
# environment variable VARIABLE.
#
# A build tree below a folder that user cannot enter (a checkout under /root
# or in a private temporary folder) is run from copies of PROGRAM and the
# --with files, in a folder under /tmp that user may enter, removed
# afterwards. Only where even those copies cannot be run because /tmp is
# mounted noexec is the run skipped (ctest code 77); where they cannot be run
# for any other reason the run fails.
set -eu
variables=()
files=()
while [ "${1-}" = --with ]; do
  variables+=("${2%%=*}")
  files+=("${2#*=}")
  shift 2
done
program=$1
shift

# Under /tmp itself: TMPDIR may be a folder only the caller can enter.
home=$(mktemp -d /tmp/qevfs-home.XXXXXX)
chmod 0777 "$home"
stage=
cleanup() {
  rm -rf "$home"
  if [ -n "$stage" ]; then
    rm -rf "$stage"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

environment=(HOME="$home" TMPDIR=/tmp)
if [ "$(id -u)" -ne 0 ]; then
  for i in "${!variables[@]}"; do
    environment+=("${variables[$i]}=${files[$i]}")
  done
  status=0
  env "${environment[@]}" "$program" "$@" || status=$?
  exit $status
fi

as_nobody() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"
}
reachable() {
  for file in "$@"; do
    as_nobody test -x "$file" || return 1
  done
}

if ! reachable "$program" "${files[@]}"; then
  stage=$(mktemp -d /tmp/qevfs-as-user.XXXXXX)
  chmod 0755 "$stage"
  cp "$program" "$stage/"
  program=$stage/$(basename "$program")
  chmod 0755 "$program"
  for i in "${!files[@]}"; do
    # A folder each, so that files of the same name stay apart.
    mkdir -m 0755 "$stage/$i"
    cp "${files[$i]}" "$stage/$i/"
    files[i]=$stage/$i/$(basename "${files[$i]}")
    chmod 0755 "${files[$i]}"
  done
  if ! reachable "$program" "${files[@]}"; then
    # Only a /tmp mounted noexec excuses the run; anything else (copies
    # without their modes, a /tmp closed to that user) is a fault to see, not
    # a run to skip.
    if findmnt -n -o OPTIONS --target "$stage" | tr , '\n' | grep -qx noexec; then
      echo "skipped: /tmp is mounted noexec, so nobody cannot run copies there"
      exit 77
    fi
    echo "as_user.sh: nobody cannot run the copies in /tmp, which is not mounted noexec" >&2
    exit 1
  fi
fi
for i in "${!variables[@]}"; do
  environment+=("${variables[$i]}=${files[$i]}")
done
# A working folder that user may enter too.
cd "$home"
status=0
as_nobody env "${environment[@]}" "$program" "$@" || status=$?
exit $status

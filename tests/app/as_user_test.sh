#!/bin/bash
# as_user_test.sh AS_USER WORK_FOLDER
#
# tests/support/as_user.sh, run by root on a program "nobody" cannot reach,
# with /tmp (where it stages copies) replaced, in a mount namespace of this
# test's own, by a fresh tmpfs: the copies run as "nobody"; on a /tmp
# mounted noexec the run is skipped (77); on any other /tmp where "nobody"
# cannot run them the run fails, and is never skipped.
#
# Skipped (77) unless run as root where a mount namespace can be made.
set -u
as_user=$1
work=$2

if [ "$(id -u)" -ne 0 ] || ! unshare -m --propagation private true 2>/dev/null; then
  echo "skipped: needs root and a mount namespace"
  exit 77
fi

private=$(mktemp -d "$work/as-user-test.XXXXXX")
trap 'rm -rf "$private"' EXIT
program=$private/whoami-and-exit-3
printf '#!/bin/sh\nid -un\nexit 3\n' > "$program"
chmod 0700 "$program"
cp "$as_user" "$private/as_user.sh"

failures=0
# check NAME TMPFS-OPTIONS EXPECTED-STATUS EXPECTED-OUTPUT-LINE
check() {
  local output status
  # The private folder is reached through a descriptor opened before the
  # fresh /tmp covers it: the checkout and the build may lie under /tmp.
  output=$(unshare -m --propagation private sh -c \
    'exec 9<"$1" && mount -t tmpfs -o "$0" tmpfs /tmp &&
     exec /proc/self/fd/9/as_user.sh /proc/self/fd/9/whoami-and-exit-3' \
    "$2" "$private" 2>&1)
  status=$?
  if [ "$status" -ne "$3" ] || ! printf '%s\n' "$output" | grep -qxF -- "$4"; then
    echo "FAIL $1: status $status (wanted $3), output:"
    printf '%s\n' "$output" | sed 's/^/  | /'
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

check "copies run as nobody" mode=1777 3 nobody
check "/tmp mounted noexec" mode=1777,noexec 77 \
  "skipped: /tmp is mounted noexec, so nobody cannot run copies there"
check "/tmp closed to nobody" mode=0700 1 \
  "as_user.sh: nobody cannot run the copies in /tmp, which is not mounted noexec"
[ "$failures" -eq 0 ]

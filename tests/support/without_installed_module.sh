#!/bin/sh
# without_installed_module.sh PROGRAM [ARGUMENT]...
#
# Runs PROGRAM as root in a mount namespace of its own in which no dodararu
# stands where mount(8)'s FUSE helper looks for it: each one found there is
# covered by /dev/null, inside that namespace only. A test that needs the
# installed module must then skip saying so; one that mounts with the build's
# module must look for it there, not where mount(8) looks. The namespace and
# its covers end with PROGRAM; nothing outside it changes.
#
# Skipped (ctest code 77) without root or where no mount namespace can be
# made (a container without the right to make one).
set -eu
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root"
  exit 77
fi
if ! command -v unshare >/dev/null 2>&1 || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "skipped: no mount namespace can be made here (unshare --mount)"
  exit 77
fi
exec unshare --mount --propagation private sh -c '
  set -eu
  for folder in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    if [ -e "$folder/dodararu" ]; then
      mount --bind /dev/null "$folder/dodararu"
    fi
  done
  exec "$@"' sh "$@"

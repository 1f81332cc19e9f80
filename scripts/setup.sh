#!/usr/bin/env bash
# Installs, by Debian package name, everything the build, the tests and the armhf
# cross-build need. Does nothing when all of it is already present.
set -euo pipefail

HOST_PKGS=(
  build-essential cmake ninja-build pkg-config git clang-format clang-14 libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user
  libmosquitto-dev libsdbus-c++-dev libsystemd-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  nlohmann-json3-dev libprotobuf-dev protobuf-compiler libsqlite3-dev libcurl4-openssl-dev
  libhowardhinnant-date-dev tzdata libarchive-dev uuid-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients dbus-daemon dbus systemd iproute2 util-linux procps socat sqlite3 curl unzip
  python3 python3-pyftpdlib python3-asyncssh python3-aiosmtpd openssl
)
ARMHF_PKGS=(
  libc6-dev:armhf libstdc++-12-dev:armhf
  libmosquitto-dev:armhf libsdbus-c++-dev:armhf libsystemd-dev:armhf libcpp-httplib-dev:armhf
  libssl-dev:armhf zlib1g-dev:armhf libbrotli-dev:armhf
  libprotobuf-dev:armhf libsqlite3-dev:armhf libcurl4-openssl-dev:armhf libarchive-dev:armhf
  libhowardhinnant-date-dev:armhf uuid-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf
)

# The locks of apt and dpkg. Both take POSIX (fcntl) locks on these files,
# which /proc/locks lists by inode (flock(1) does not see them).
PACKAGE_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
  /var/cache/apt/archives/lock)
# How long setup waits for another package run to finish: on a fresh machine
# the system's own upgrade run often holds the locks in its first minutes.
# KOR_SETUP_LOCK_WAIT_SECONDS sets another bound.
LOCK_WAIT_SECONDS=${KOR_SETUP_LOCK_WAIT_SECONDS:-300}

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed || echo "$p"
  done
}

# The package locks that a process holds now, one "<file> (process <pid>
# <name>)" a line. Matched by inode number alone: the device that
# /proc/locks gives is not the one stat gives on every file system.
held_package_locks() {
  local f ino pid
  for f in "${PACKAGE_LOCKS[@]}"; do
    ino=$(stat -c %i "$f" 2>/dev/null) || continue
    # "1: POSIX ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF"; lines
    # with "->" are processes waiting for a lock, not holding it.
    pid=$(awk -v ino="$ino" '$2 != "->" { n = split($6, id, ":")
      if (id[n] == ino) { print $5; exit } }' /proc/locks)
    if [ -n "$pid" ]; then
      echo "$f (process $pid $(cat "/proc/$pid/comm" 2>/dev/null || echo '?'))"
    fi
  done
}

# Waits while another package run holds a lock, until the deadline (in
# SECONDS); fails with a message when it still holds one then.
wait_for_package_locks() {
  local deadline=$1 held told=""
  while held=$(held_package_locks) && [ -n "$held" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "setup: another package run still holds ${held//$'\n'/, } after" \
        "${LOCK_WAIT_SECONDS} s; giving up (run setup again once it has finished)" >&2
      return 1
    fi
    if [ "$held" != "$told" ]; then
      echo "setup: another package run holds ${held//$'\n'/, };" \
        "waiting for it, up to ${LOCK_WAIT_SECONDS} s in all" >&2
      told=$held
    fi
    sleep 1
  done
}

# Runs a package command (apt-get, dpkg) once no other package run holds the
# locks, and again when it failed because one took a lock meanwhile (apt's
# lock timeout does not cover the package lists' lock). A failure while no
# lock is held is returned at once.
with_package_locks() {
  local deadline=$((SECONDS + LOCK_WAIT_SECONDS)) rc=1
  while :; do
    wait_for_package_locks "$deadline" || return "$rc"
    rc=0
    "$@" || rc=$?
    if [ "$rc" -eq 0 ] || [ -z "$(held_package_locks)" ]; then
      return "$rc"
    fi
  done
}

main() {
  local SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    with_package_locks $SUDO dpkg --add-architecture armhf
  fi

  local todo
  mapfile -t todo < <(missing "${HOST_PKGS[@]}" "${ARMHF_PKGS[@]}")
  if [ "${#todo[@]}" -eq 0 ]; then
    exit 0
  fi
  echo "setup: installing ${todo[*]}"
  # On apt's command line: sudo resets the environment, and a package that
  # asks a question would stop a run at a terminal.
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
  with_package_locks $SUDO "${apt[@]}" update -qq
  with_package_locks $SUDO "${apt[@]}" install -y -qq --no-install-recommends "${todo[@]}"
}

# Sourced (to try the functions by hand), it only defines them.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi

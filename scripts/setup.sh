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

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qx installed || echo "$p"
  done
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

need_armhf=0
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
  need_armhf=1
fi

mapfile -t todo < <(missing "${HOST_PKGS[@]}" "${ARMHF_PKGS[@]}")
if [ "${#todo[@]}" -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${todo[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${todo[@]}"

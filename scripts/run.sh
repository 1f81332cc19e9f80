#!/usr/bin/env bash
# Runs the system on a simulated device: installs what is missing, builds,
# lays out a device root, and starts the local MQTT broker, a private system
# bus, our stand-ins for the device's own services (web login, health check,
# device settings) and two simulated ABL wallboxes on a pseudo-terminal at
# $KOR_DEVICE_ROOT/dev/ttyAPP1. The three services join as they are built.
# Ends everything on Ctrl-C.
#
#   KOR_DEVICE_ROOT  the simulated device's root (default build/device-root)
#   MQTT_PORT        the broker's port on 127.0.0.1 (default 1883)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR=$PWD
JOBS=$(nproc)
export KOR_DEVICE_ROOT=${KOR_DEVICE_ROOT:-$ROOT_DIR/build/device-root}
MQTT_PORT=${MQTT_PORT:-1883}

bash scripts/setup.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOR_BUILD_BENCH=OFF >/dev/null
cmake --build build/run -j "$JOBS" --target kor-platform-standin kor-abl-sim

# The device root: the files other device services maintain on a real device.
mkdir -p "$KOR_DEVICE_ROOT"/{etc,cfglog/system,cfglog/apps,data/apps,run/kor/system,run/kor/apps,run/dbus,dev}
[ -f "$KOR_DEVICE_ROOT/etc/boardident.conf" ] || cat > "$KOR_DEVICE_ROOT/etc/boardident.conf" <<'CONF'
serial=DEMO0000001
firmware_version=1.0.0
hardware_revision=A1
product_name=Energy Manager Demo
device_type=em-demo
CONF
[ -f "$KOR_DEVICE_ROOT/cfglog/system/timezone.json" ] ||
  echo '"Europe/Berlin"' > "$KOR_DEVICE_ROOT/cfglog/system/timezone.json"
# A demo token for the REST APIs: curl -H "Authorization: Bearer demo-admin" ...
[ -f "$KOR_DEVICE_ROOT/etc/tokens.json" ] ||
  echo '{"demo-admin": {"user": "admin", "roles": ["admin", "user"]}}' > "$KOR_DEVICE_ROOT/etc/tokens.json"

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

LOGS=$KOR_DEVICE_ROOT/run/logs
mkdir -p "$LOGS"

# Local MQTT broker, as on the device.
cat > "$LOGS/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
CONF
[ "$(id -u)" -eq 0 ] && echo "user root" >> "$LOGS/mosquitto.conf"
/usr/sbin/mosquitto -c "$LOGS/mosquitto.conf" 2>"$LOGS/mosquitto.log" &
pids+=($!)

# A private bus in the role of the system bus.
BUS_SOCKET=$KOR_DEVICE_ROOT/run/dbus/system_bus_socket
rm -f "$BUS_SOCKET"
cat > "$LOGS/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$BUS_SOCKET</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_type="method_call"/>
    <allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
exec 3< <(dbus-daemon --nofork --nopidfile --config-file="$LOGS/bus.conf" --print-address=1 2>"$LOGS/dbus.log")
pids+=($!)
read -r -t 10 DBUS_SYSTEM_BUS_ADDRESS <&3
export DBUS_SYSTEM_BUS_ADDRESS

# The device's own services.
exec 4< <(build/run/standins/platform/kor-platform-standin --tokens "$KOR_DEVICE_ROOT/etc/tokens.json" \
  --record "$LOGS/platform-calls.jsonl" --ready-fd 1 2>"$LOGS/platform.log")
pids+=($!)
read -r -t 10 _ <&4

# ---- data logger (kor-app-datalogger) ---------------------------------------
cmake --build build/run -j "$JOBS" --target kor-app-datalogger
mkdir -p "$KOR_DEVICE_ROOT/cfglog/apps/datalogger"
DATALOGGER_SOCKET=$KOR_DEVICE_ROOT/run/kor/apps/datalogger/socket
build/run/apps/datalogger/service/kor-app-datalogger --logconsole --loglevel info \
  --broker-port "$MQTT_PORT" -g "$(id -gn)" \
  -c "$KOR_DEVICE_ROOT/cfglog/apps/datalogger/config.json" 2>"$LOGS/datalogger.log" &
pids+=($!)
for _ in $(seq 50); do [ -S "$DATALOGGER_SOCKET" ] && break; sleep 0.1; done
cat <<INFO
Data logger: REST on $DATALOGGER_SOCKET (log: $LOGS/datalogger.log).
  The last hour as a ZIP of CSV files:
    curl --unix-socket '$DATALOGGER_SOCKET' -H 'Authorization: Bearer demo-admin' \\
      -o last-hour.zip "http://localhost/api/datalogger/csv/1/\$((\$(date +%s) - 3600))/\$(date +%s)"
INFO
# ---- end of data logger -------------------------------------------------------

# Two wallboxes on APP1: one with a three-phase vehicle plugged in, one free.
build/run/simulators/abl/kor-abl-sim --link "$KOR_DEVICE_ROOT/dev/ttyAPP1" \
  --wallbox id=1,vehicle=3:6000:16000 --wallbox id=2 \
  < <(tail -f /dev/null) > "$LOGS/abl-sim.log" 2>&1 &
pids+=($!)

cat <<INFO
Simulated device running.
  device root        $KOR_DEVICE_ROOT
  MQTT broker        127.0.0.1:$MQTT_PORT
  system bus         DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS
  device services    web login, health check, device settings (calls: $LOGS/platform-calls.jsonl)
  ABL wallboxes      slave 1 and 2 on $KOR_DEVICE_ROOT/dev/ttyAPP1
  REST bearer token  demo-admin
Ctrl-C ends everything.
INFO
wait

#!/usr/bin/env bash
# Runs the system on a simulated device: installs what is missing, builds,
# lays out a device root, and starts the local MQTT broker, a private system
# bus, our stand-ins for the device's own services (web login, health check,
# device settings) and two simulated ABL wallboxes on a pseudo-terminal at
# $KOR_DEVICE_ROOT/dev/ttyAPP1, then the services built so far, each in a
# section of its own below. Ctrl-C or SIGTERM ends everything it started.
#
#   SCENARIO         pv (default), overload or two-cars; or --scenario NAME
#   KOR_BUILD_DIR    a build tree whose programs are built already (such as
#                    build/dev): run those, and install and build nothing
#   KOR_DEVICE_ROOT  the simulated device's root (default build/device-root)
#   MQTT_PORT        the broker's port on 127.0.0.1 (default 1883)
#   EMOBILITY_PORT   the charging controller's REST port (default 5060)
set -euo pipefail
cd "$(dirname "$0")/.."
SCENARIO=${SCENARIO:-pv}
while [ $# -gt 0 ]; do
  case "$1" in
    --scenario) SCENARIO=${2:?--scenario needs pv, overload or two-cars}; shift 2 ;;
    --scenario=*) SCENARIO=${1#*=}; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1 (want --scenario pv|overload|two-cars)" >&2; exit 2 ;;
  esac
done
case "$SCENARIO" in
  pv|overload|two-cars) ;;
  *) echo "run.sh: unknown scenario $SCENARIO (want pv, overload or two-cars)" >&2; exit 2 ;;
esac
ROOT_DIR=$PWD
JOBS=$(nproc)
export KOR_DEVICE_ROOT=${KOR_DEVICE_ROOT:-$ROOT_DIR/build/device-root}
MQTT_PORT=${MQTT_PORT:-1883}

# Every program started below is a direct child of this shell, so that its pid
# is known: a signal to this shell alone (SIGTERM) must end them too, and
# background commands of a non-interactive shell ignore SIGINT, which leaves
# a program without a handler of its own (dbus-daemon) running after Ctrl-C.
# They get SIGTERM, and SIGKILL after 5 s; then this shell ends by the signal
# it received, as an interrupted script does (status 130 after Ctrl-C, 143
# after SIGTERM).
pids=()
stop_all() {
  local pid left
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    left=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && left=1; done
    [ "$left" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
on_signal() {
  # A second Ctrl-C must not cut the clean-up short.
  trap '' INT TERM HUP
  trap - EXIT
  stop_all
  trap - "$1"
  kill -s "$1" $$
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP
trap 'trap - EXIT; stop_all' EXIT

if [ -n "${KOR_BUILD_DIR:-}" ]; then
  BUILD=$(cd "$KOR_BUILD_DIR" && pwd)
else
  BUILD=build/run
  bash scripts/setup.sh
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOR_BUILD_BENCH=OFF >/dev/null
  # The stand-ins and simulators, and every service (add yours here).
  cmake --build "$BUILD" -j "$JOBS" --target kor-platform-standin kor-abl-sim kor-meter-sim \
    kor-app-evse-abl kor-app-e-mobility kor-app-datalogger
fi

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
dbus-daemon --nofork --nopidfile --config-file="$LOGS/bus.conf" --print-address=1 \
  >"$LOGS/dbus.address" 2>"$LOGS/dbus.log" &
pids+=($!)
DBUS_SYSTEM_BUS_ADDRESS=""
for _ in $(seq 100); do
  [ -s "$LOGS/dbus.address" ] && read -r DBUS_SYSTEM_BUS_ADDRESS <"$LOGS/dbus.address" && break
  sleep 0.1
done
[ -n "$DBUS_SYSTEM_BUS_ADDRESS" ] || { echo "run.sh: no private bus, see $LOGS/dbus.log" >&2; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS

# The device's own services.
"$BUILD"/standins/platform/kor-platform-standin --tokens "$KOR_DEVICE_ROOT/etc/tokens.json" \
  --record "$LOGS/platform-calls.jsonl" --ready-fd 1 >"$LOGS/platform.ready" 2>"$LOGS/platform.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$LOGS/platform.ready" && break; sleep 0.1; done
grep -q '^ready' "$LOGS/platform.ready" ||
  { echo "run.sh: the platform stand-in did not start, see $LOGS/platform.log" >&2; exit 1; }

# Two wallboxes on APP1: one with a three-phase vehicle plugged in, one free
# (in the scenario two-cars a second three-phase vehicle there). Their state
# goes to a status file that the simulated smart meter reads.
SIM=$KOR_DEVICE_ROOT/run/sim
WALLBOX2=id=2
[ "$SCENARIO" = two-cars ] && WALLBOX2=id=2,vehicle=3:6000:16000
"$BUILD"/simulators/abl/kor-abl-sim --link "$KOR_DEVICE_ROOT/dev/ttyAPP1" --status "$SIM/abl-APP1.json" \
  --wallbox id=1,vehicle=3:6000:16000 --wallbox "$WALLBOX2" \
  < /dev/null > "$LOGS/abl-sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$KOR_DEVICE_ROOT/dev/ttyAPP1" ] && break; sleep 0.1; done

# The smart meter at the grid connection: house load and PV per scenario,
# plus what the simulated wallboxes draw. Commands go to its named pipe.
case "$SCENARIO" in
  # A day from 06:00 to 20:00 in 14 minutes, 10 A of PV per phase at noon.
  pv)       METER_ARGS=(--house 1.5,0.8,0.4 --pv-day 10 --day-start 06:00 --speed 60) ;;
  # 2 A of house load; after a minute 7, 5, 3 A (16 A fuses, limit 14.4 A);
  # after five minutes 2 A again.
  overload) METER_ARGS=(--house 2 --house-step 60s=7,5,3 --house-step 5m=2) ;;
  # 1 A of house load: room for both cars' minimums; after two minutes 3 A.
  two-cars) METER_ARGS=(--house 1 --house-step 2m=3) ;;
esac
"$BUILD"/simulators/smartmeter/kor-meter-sim --broker-port "$MQTT_PORT" \
  --abl-status "$SIM/abl-APP1.json" --control "$SIM/meter.ctl" "${METER_ARGS[@]}" \
  < /dev/null > "$LOGS/meter-sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$LOGS/meter-sim.log" && break; sleep 0.1; done

# What each service prints about itself once it runs.
SERVICES_INFO=""

# --- kor-app-evse-abl: the wallbox driver --------------------------------------
# Its configuration starts with the two simulated wallboxes; changes made over
# REST are kept between runs (delete the file to start afresh).
EVSE_CONFIG=$KOR_DEVICE_ROOT/cfglog/apps/evse-abl/config.json
EVSE_SOCKET=$KOR_DEVICE_ROOT/run/kor/apps/evse-abl/socket
mkdir -p "$(dirname "$EVSE_CONFIG")"
if [ ! -f "$EVSE_CONFIG" ]; then
  cat > "$EVSE_CONFIG" <<CONF
{"evse":[
 {"uuid":"$(cat /proc/sys/kernel/random/uuid)","label":"Garage","ip":"","slave_addr":"1","modbus_interface":"APP1"},
 {"uuid":"$(cat /proc/sys/kernel/random/uuid)","label":"Carport","ip":"","slave_addr":"2","modbus_interface":"APP1"}
],"uuid":""}
CONF
fi
"$BUILD"/apps/evse-abl/service/kor-app-evse-abl --logconsole --loglevel info \
  -m "$MQTT_PORT" -g "$(id -gn)" -c "$EVSE_CONFIG" 2>"$LOGS/evse-abl.log" &
pids+=($!)
for _ in $(seq 100); do [ -S "$EVSE_SOCKET" ] && break; sleep 0.1; done
SERVICES_INFO+="
kor-app-evse-abl (log: $LOGS/evse-abl.log)
  list the wallboxes:
    curl --unix-socket $EVSE_SOCKET -H 'Authorization: Bearer demo-admin' http://localhost/api/evse-abl/evse
  one wallbox, its manufacturer data, the serial interfaces:
    curl --unix-socket $EVSE_SOCKET -H 'Authorization: Bearer demo-admin' http://localhost/api/evse-abl/evse/<uuid>
    curl --unix-socket $EVSE_SOCKET -H 'Authorization: Bearer demo-admin' http://localhost/api/evse-abl/evse/<uuid>/details
    curl --unix-socket $EVSE_SOCKET -H 'Authorization: Bearer demo-admin' http://localhost/api/evse-abl/device
  watch their values (protobuf GDRs, every second) and descriptions (GCRs, retained):
    mosquitto_sub -h 127.0.0.1 -p $MQTT_PORT -t gdr/local/values/abl/evse -F '%t %l bytes: %x'
    mosquitto_sub -h 127.0.0.1 -p $MQTT_PORT -t gdr/local/config/abl/evse -F '%t %l bytes: %x'
  give wallbox 1 a charging current of 16 A (mA per phase, phase enables):
    busctl --address='$DBUS_SYSTEM_BUS_ADDRESS' call com.vela_group.vela_kor.evse_abl1 \\
      /com/vela_group/vela_kor/evse_abl1 com.vela_group.vela_kor.evse_abl1.MaxChargingCurrent \\
      SetMaxChargingCurrent stttbbb <uuid> 16000 16000 16000 true true true
"

# --- Charging controller: kor-app-e-mobility ---------------------------------
# Learns the wallboxes from the driver's messages, follows the smart meter and
# sends setpoints to the driver once per second. Without smart-meter records it
# lets no setpoint rise. REST on 127.0.0.1:$EMOBILITY_PORT (default 5060).
EMOBILITY_PORT=${EMOBILITY_PORT:-5060}
mkdir -p "$KOR_DEVICE_ROOT/cfglog/apps/e-mobility"
"$BUILD"/apps/e-mobility/app/kor-app-e-mobility -logconsole -loglevel info -bp "$MQTT_PORT" \
  -c "$KOR_DEVICE_ROOT/cfglog/apps/e-mobility/config.json" -listen "127.0.0.1:$EMOBILITY_PORT" \
  > "$LOGS/e-mobility.out" 2> "$LOGS/e-mobility.log" &
pids+=($!)
EMOBILITY_URL=http://127.0.0.1:$EMOBILITY_PORT/api/e-mobility
for _ in $(seq 100); do curl -s -o /dev/null "$EMOBILITY_URL/state" && break; sleep 0.1; done
[ "$SCENARIO" = pv ] && curl -s -X PUT -H 'Authorization: Bearer demo-admin' \
  -d '{"mode":"pv"}' "$EMOBILITY_URL/config/chargemode" >/dev/null
SERVICES_INFO+="
kor-app-e-mobility (log: $LOGS/e-mobility.log)
  what it sent last and what the vehicles draw; the wallboxes it knows, in priority order:
    curl -H 'Authorization: Bearer demo-admin' $EMOBILITY_URL/state
    curl -H 'Authorization: Bearer demo-admin' $EMOBILITY_URL/evselist
  charge mode (grid, pv, lock, hybrid) and the main fuses:
    curl -H 'Authorization: Bearer demo-admin' $EMOBILITY_URL/config/chargemode
    curl -X PUT -H 'Authorization: Bearer demo-admin' -d '{\"mode\":\"grid\"}' $EMOBILITY_URL/config/chargemode
    curl -H 'Authorization: Bearer demo-admin' $EMOBILITY_URL/config/overloadprotection
"
# --- end of the charging controller ------------------------------------------

# --- Data logger: kor-app-datalogger -------------------------------------------
# Stores the smart meter's counters once a minute in SQLite under
# $KOR_DEVICE_ROOT/data; serves them as JSON and as CSV in a ZIP.
DL_CONFIG=$KOR_DEVICE_ROOT/cfglog/apps/datalogger/config.json
DL_SOCKET=$KOR_DEVICE_ROOT/run/kor/apps/datalogger/socket
mkdir -p "$(dirname "$DL_CONFIG")"
"$BUILD"/apps/datalogger/service/kor-app-datalogger --logconsole --loglevel info \
  --broker-port "$MQTT_PORT" -g "$(id -gn)" -c "$DL_CONFIG" > "$LOGS/datalogger.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$DL_SOCKET" ] && break; sleep 0.1; done
SERVICES_INFO+="
kor-app-datalogger (log: $LOGS/datalogger.log)
  the smart meter's counters of the last hour, by minute (1; 2 quarter-hour, 3 day), from Unix times:
    curl --unix-socket $DL_SOCKET -H 'Authorization: Bearer demo-admin' \\
      http://localhost/api/datalogger/energy/smart-meter/1/\$((\$(date +%s)-3600))/\$(date +%s)
  the same as CSV files in a ZIP:
    curl --unix-socket $DL_SOCKET -H 'Authorization: Bearer demo-admin' -o export.zip \\
      http://localhost/api/datalogger/csv/1/\$((\$(date +%s)-3600))/\$(date +%s)
"
# --- end of the data logger ----------------------------------------------------

case "$SCENARIO" in
  pv) SCENARIO_INFO="PV surplus over a day (06:00 to 20:00 in 14 minutes), charge mode pv:
  the car on wallbox 1 starts once the surplus reaches its minimum and follows the sun." ;;
  overload) SCENARIO_INFO="Overload: the car on wallbox 1 charges at full current; after a minute the
  house load rises to 7, 5, 3 A and the controller brings every phase under 14.4 A." ;;
  two-cars) SCENARIO_INFO="Two cars share the 16 A fuses (limit 14.4 A) beside 1 A of house load;
  after two minutes 3 A: both minimums no longer fit and the car lowest in /evselist stops." ;;
esac

cat <<INFO
Simulated device running, scenario $SCENARIO.
  $SCENARIO_INFO
  device root        $KOR_DEVICE_ROOT
  MQTT broker        127.0.0.1:$MQTT_PORT
  system bus         DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS
  device services    web login, health check, device settings (calls: $LOGS/platform-calls.jsonl)
  ABL wallboxes      slave 1 and 2 on $KOR_DEVICE_ROOT/dev/ttyAPP1 (state: $SIM/abl-APP1.json)
  smart meter        gdr/local/values/smart-meter (log: $LOGS/meter-sim.log)
    steer it:  echo 'house 12' > $SIM/meter.ctl ; echo 'pv 5' > $SIM/meter.ctl
               echo 'fault silent' > $SIM/meter.ctl ; echo 'fault none' > $SIM/meter.ctl
    see it:    echo show > $SIM/meter.ctl; tail -1 $LOGS/meter-sim.log
  every message:     mosquitto_sub -h 127.0.0.1 -p $MQTT_PORT -t '#' -v -F '%t %l bytes'
  REST bearer token  demo-admin
$SERVICES_INFO
Ctrl-C ends everything.
INFO

wait

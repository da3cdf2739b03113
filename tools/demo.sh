#!/usr/bin/env bash
# The updater on simulated hardware, set up and run in one command:
#   0. tools/setup.sh installs the Debian packages and builds build/Updater
#      (quick when all is in place; DEMO_SKIP_SETUP=1 skips it);
#   1. three modules on USB driver nodes in a temporary device directory (never
#      the real /dev), listed with "Updater -D";
#   2. as root: two TCP/IP modules, one of them a router with two modules on its
#      I2C bus, inside a private pair of network namespaces (the multicast search
#      never reaches a real network); "-D -t TCP" and "-D -r ROUTER" list them;
#   3. the main job: a local update server (loopback, a free port) offers two
#      builds for module 40F5849A; the updater lists them (-B), downloads the
#      newest and writes it into the module (-G -U), shows the module's new
#      version and build (-L, -D), and the simulated flash is checked against
#      the firmware image with the module's serial number patched in;
#   4. recovery of a module whose firmware does not start: a simulated LPC1768
#      boot ROM on a pseudo-terminal; the updater reads the chip's fingerprint
#      (-N), the server maps it to the module and an enciphered build, and
#      "-U -t RECOVER" deciphers and writes it; the flash is checked; then
#      the same for an i.MX RT1050 module: its boot ROM takes the default RAM
#      loader (downloaded from the server), the loader comes up on USB, gives
#      the fingerprint and takes the module's build.
# Uses a temporary store; stops what it started and removes everything on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY=/usr/bin/python3
UPDATER=${UPDATER_BIN:-$ROOT/build/Updater}
RUN_LIMIT=60       # seconds for one updater run
START_LIMIT=15     # seconds for a simulator or the server to get ready
SETUP_LIMIT=3600   # seconds for package installation and the first build

if [ "${DEMO_SKIP_SETUP:-0}" != 1 ]; then
  echo "== tools/setup.sh: packages and build"
  timeout "$SETUP_LIMIT" bash tools/setup.sh
fi
if [ ! -x "$UPDATER" ]; then
  echo "updater not found at $UPDATER (run tools/setup.sh or set UPDATER_BIN)" >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tessaline-demo.XXXXXX")
SIM_PID=""
SERVER_PID=""
LPC_PID=""
IMX_PID=""
stop_pid() {
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$SERVER_PID"
  stop_pid "$SIM_PID"
  stop_pid "$LPC_PID"
  stop_pid "$IMX_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export TESSALINE_DEVICE_DIR="$WORK/dev"
mkdir -p "$TESSALINE_DEVICE_DIR" "$WORK/store"
# Discovery never asks the update server; a dead local URL keeps any other
# command away from the built-in server too.
ARGS=(-u http://127.0.0.1:9/cgi/u -i "$WORK/store")

show() {
  echo
  echo "\$ Updater $*"
  timeout "$RUN_LIMIT" "$UPDATER" "${ARGS[@]}" "$@"
}

# -- USB ----------------------------------------------------------------------------------
U="transport=usbnode,device-dir=$TESSALINE_DEVICE_DIR"
# 40F5849A takes the demo's update: its flash lives in a file, and after the
# reboot it reports the new build.
SN=40F5849A
MODEL=TSAnalog8                 # model 15
OLD_BUILD=99528558 OLD_VERSION=2.12.0
NEW_BUILD=99530001 NEW_VERSION=2.13.0
FLASH="$WORK/flash-$SN.bin"
NEW="flash-file=$FLASH,new-build=$NEW_BUILD,new-version=$NEW_VERSION"
"$PY" tests/sim/sim_module.py \
  --module "serial=$SN,$U,model=15,version=$OLD_VERSION,build=$OLD_BUILD,name=Bench left,$NEW" \
  --module "serial=0F5849A1,$U,model=16,version=2.10.3,build=99411230,address=4" \
  --module "serial=1D272031,$U,model=14,version=2.11.2,build=99500017,name=Hub,address=6" \
  </dev/null >"$WORK/usb.out" 2>"$WORK/usb.err" &
SIM_PID=$!
for _ in $(seq $((START_LIMIT * 10))); do
  grep -q '^READY ' "$WORK/usb.out" && break
  kill -0 "$SIM_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^READY ' "$WORK/usb.out"; then
  echo "simulated USB modules did not start:" >&2
  cat "$WORK/usb.err" >&2
  exit 1
fi
echo "== Three simulated modules on USB driver nodes in $TESSALINE_DEVICE_DIR"
show -D

# -- TCP/IP and a router, in a private network ----------------------------------------------
tcp_part() {
  echo
  if [ "$(id -u)" -ne 0 ]; then
    echo "== TCP/IP and router part skipped: it needs root for a private network namespace."
    echo "   (Run as root, e.g. sudo bash tools/demo.sh, to see \"-D -t TCP\" and \"-D -r D272031D\".)"
    return 0
  fi
  local reason
  reason=$("$PY" -c 'import sys; sys.path.insert(0, "tests/sim"); import netns; print(netns.why_unavailable() or "")')
  if [ -n "$reason" ]; then
    echo "== TCP/IP and router part skipped: $reason"
    return 0
  fi
  echo "== Two simulated TCP/IP modules in a private network namespace (10.231.0.2);"
  echo "   D272031D is a router with two modules on its I2C bus"
  local T="transport=tcp,host=0.0.0.0"
  local MODULES="tests/sim/sim_module.py --discovery \
    --module serial=00C0FFEE,$T,model=25,version=2.12.0,build=99528601,name=Rack-3 \
    --module serial=D272031D,$T,model=13,version=2.11.0,build=99500020,name=Router \
    --module serial=2A000001,router=D272031D,address=10,model=18,version=2.12.0,build=99528558 \
    --module serial=2A000002,router=D272031D,address=12,model=19,version=2.10.4,build=99411230"
  local HOST_SCRIPT='u=$1; shift
echo; echo "\$ Updater -D -t TCP"; timeout "$RUN_LIMIT" "$u" "$@" -D -t TCP
echo; echo "\$ Updater -D -r D272031D"; timeout "$RUN_LIMIT" "$u" "$@" -D -r D272031D'
  RUN_LIMIT=$RUN_LIMIT timeout $((3 * RUN_LIMIT)) "$PY" tests/sim/netns.py --timeout $((2 * RUN_LIMIT)) \
    --module-cmd "$PY $MODULES" -- env RUN_LIMIT="$RUN_LIMIT" sh -c "$HOST_SCRIPT" sh "$UPDATER" "${ARGS[@]}" \
    | grep -v '^READY '
}
tcp_part

# -- the main job: download the newest build and write it into a module ------------------------
echo
echo "== Firmware update of $SN ($MODEL, $OLD_VERSION build $OLD_BUILD) from a local update server"
SERVER_ROOT="$WORK/server"
mkdir -p "$SERVER_ROOT/$SN"
# Generic builds (serial number 0): the updater writes the module's serial
# number into the image at the two offsets the file names.
image() {  # SEED FILE: 64 KiB of firmware
  timeout "$RUN_LIMIT" "$PY" -c \
    'import random, sys; sys.stdout.buffer.write(random.Random(int(sys.argv[1])).randbytes(65536))' "$1" >"$2"
}
image 6 "$WORK/firmware-old.bin"
image 7 "$WORK/firmware-new.bin"
bird() {  # BUILD VERSION IMAGE
  timeout "$RUN_LIMIT" "$PY" tests/sim/birdgen.py -o "$SERVER_ROOT/$SN/$1.bird" \
    --loader 0x10000000:random:512 --firmware "0x8000:file:$3" --serial-offsets 0x8010,0x8040 \
    --identity "$1,$2,00000000,$MODEL"
}
bird "$OLD_BUILD" "$OLD_VERSION" "$WORK/firmware-old.bin"
bird "$NEW_BUILD" "$NEW_VERSION" "$WORK/firmware-new.bin"

"$PY" tools/update-server --root "$SERVER_ROOT" --bind 127.0.0.1 --port 0 \
  </dev/null >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
URL=""
for _ in $(seq $((START_LIMIT * 10))); do
  URL=$(sed -n 's|^update-server: serving .* on \(http://127\.0\.0\.1:[0-9]*/cgi/u\)$|\1|p' "$WORK/server.out")
  [ -n "$URL" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$URL" ]; then
  echo "update server did not start:" >&2
  cat "$WORK/server.err" >&2
  exit 1
fi
echo "   update server: $URL, builds $OLD_BUILD ($OLD_VERSION) and $NEW_BUILD ($NEW_VERSION)"
JOB=(-u "$URL" -i "$WORK/store")
job() {
  echo
  echo "\$ Updater -u $URL -i STORE $*"
  timeout "$RUN_LIMIT" "$UPDATER" "${JOB[@]}" "$@"
}
job -B -d "$SN"
# On a terminal the transfer shows a progress bar; piped, one line per block.
job -G -U -d "$SN"
job -L -d "$SN"

# The module reboots into the new firmware and is off the bus for a moment.
echo
echo "== waiting for $SN to come back after its reboot"
back=""
for _ in $(seq $((START_LIMIT * 2))); do
  if [ -e "$TESSALINE_DEVICE_DIR/tessaline.$SN" ] &&
     timeout "$RUN_LIMIT" "$UPDATER" "${JOB[@]}" -D 2>/dev/null | grep -q "^    $SN .* $NEW_VERSION ("; then
    back=1
    break
  fi
  sleep 0.5
done
if [ -z "$back" ]; then
  echo "$SN did not come back with version $NEW_VERSION" >&2
  exit 1
fi
job -D

echo
timeout "$RUN_LIMIT" "$PY" - "$FLASH" "$WORK/firmware-new.bin" "$SN" <<'PYEOF'
import sys
sys.path.insert(0, "tests/sim")
import birdgen
flash_path, image_path, sn = sys.argv[1:]
base, serial = 0x8000, int(sn, 16)
flash = open(flash_path, "rb").read()
image = birdgen.patch_serial(open(image_path, "rb").read(), base, serial, 0x8010, 0x8040)
expected = bytearray(b"\xff" * len(flash))
expected[base:base + len(image)] = image
if flash[base:base + len(image)] != image:
    sys.exit("flash check failed: the firmware image at 0x%X differs" % base)
if flash != bytes(expected):
    sys.exit("flash check failed: bytes outside the firmware image were written")
print("flash verified: %d bytes at 0x%X, serial number %s patched in" % (len(image), base, sn))
PYEOF

# -- recovery through the boot ROM of an LPC module --------------------------------------------
RSN=5EC0FFEE
RBUILD=99530002
UID_WORDS=1B0E4A21,5C02F7D3,0A3F6E91,7712C4B8
echo
echo "== Recovery of $RSN, an LPC1768 module whose firmware does not start (simulated boot ROM)"
image 8 "$WORK/firmware-rec.bin"
mkdir -p "$SERVER_ROOT/$RSN"
# The server keeps recovery builds enciphered with the chip's fingerprint.
timeout "$RUN_LIMIT" "$PY" tests/sim/birdgen.py -o "$SERVER_ROOT/$RSN/$RBUILD.bird" \
  --firmware "0x0:file:$WORK/firmware-rec.bin" --identity "$RBUILD,$NEW_VERSION,$RSN,$MODEL" \
  --encipher "$UID_WORDS"
printf '%s\t%s\t%s\n' "${UID_WORDS//,/ }" "$RSN" "$RBUILD" >"$SERVER_ROOT/recovery.tsv"
"$PY" tests/sim/lpc_isp_sim.py --uid "0x${UID_WORDS//,/,0x}" --flash-out "$WORK/flash-$RSN.bin" \
  </dev/null >"$WORK/lpc.out" 2>"$WORK/lpc.err" &
LPC_PID=$!
PORT=""
for _ in $(seq $((START_LIMIT * 10))); do
  PORT=$(sed -n 's|^PTY \(/dev/.*\)$|\1|p' "$WORK/lpc.out")
  [ -n "$PORT" ] && break
  kill -0 "$LPC_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$PORT" ]; then
  echo "simulated LPC boot ROM did not start:" >&2
  cat "$WORK/lpc.err" >&2
  exit 1
fi
echo "   boot ROM on $PORT; recovery.tsv: fingerprint -> $RSN build $RBUILD"
job -N -s "$PORT"
# Nothing simulates the module booting afterwards, so the updater's wait for
# it on USB is kept short here and ends in a warning.
UPDATER_RECOVERY_START_TIMEOUT_MS=1000 job -U -t RECOVER -s "$PORT"
stop_pid "$LPC_PID"
LPC_PID=""
echo
timeout "$RUN_LIMIT" "$PY" - "$WORK/flash-$RSN.bin" "$WORK/firmware-rec.bin" <<'PYEOF'
import sys
flash, image = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
if flash[:len(image)] != image or flash[len(image):] != b"\xff" * (len(flash) - len(image)):
    sys.exit("recovery flash check failed: the flash does not hold the deciphered image")
print("recovered flash verified: %d bytes at 0x0, deciphered" % len(image))
PYEOF

# -- recovery through the boot ROM of an i.MX RT1050 module ------------------------------------
ISN=1A2B3C4D
IBUILD=99530003
IDENTIFIER=0A0B0C0D:11223344:55667788:99AABBCC   # what the loader reports, index 0 first
echo
echo "== Recovery of $ISN, an i.MX RT1050 module whose firmware does not start (simulated boot ROM)"
image 9 "$WORK/firmware-imx.bin"
mkdir -p "$SERVER_ROOT/$ISN" "$SERVER_ROOT/DEADDEAD"
# The default RAM loader lives under the placeholder serial number DEADDEAD.
timeout "$RUN_LIMIT" "$PY" tests/sim/birdgen.py -o "$SERVER_ROOT/DEADDEAD/90000001.bird" \
  --loader 0x20000000:random:4096 --firmware 0x60000000:zeros:16 --identity "90000001,1.0.0,DEADDEAD,$MODEL"
timeout "$RUN_LIMIT" "$PY" tests/sim/birdgen.py -o "$SERVER_ROOT/$ISN/$IBUILD.bird" \
  --loader 0x20000000:random:4096 --firmware "0x8000:file:$WORK/firmware-imx.bin" \
  --identity "$IBUILD,$NEW_VERSION,$ISN,$MODEL"
printf '99AABBCC 55667788 11223344 0A0B0C0D\t%s\t%s\n' "$ISN" "$IBUILD" >>"$SERVER_ROOT/recovery.tsv"
"$PY" tests/sim/imx_sdp_sim.py --loader-dir "$TESSALINE_DEVICE_DIR" \
  --loader-arg="--flash-file=$WORK/flash-$ISN.bin" --loader-arg="--identifier=$IDENTIFIER" \
  --loader-arg="--new-serial=$ISN" </dev/null >"$WORK/imx.out" 2>"$WORK/imx.err" &
IMX_PID=$!
PORT=""
for _ in $(seq $((START_LIMIT * 10))); do
  PORT=$(sed -n 's|^READY {"port": "\(/dev/[^"]*\)".*$|\1|p' "$WORK/imx.out")
  [ -n "$PORT" ] && break
  kill -0 "$IMX_PID" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$PORT" ]; then
  echo "simulated i.MX boot ROM did not start:" >&2
  cat "$WORK/imx.err" >&2
  exit 1
fi
echo "   boot ROM on $PORT; recovery.tsv: fingerprint -> $ISN build $IBUILD"
job -U -t RECOVER -s "$PORT"
stop_pid "$IMX_PID"
IMX_PID=""
echo
timeout "$RUN_LIMIT" "$PY" - "$WORK/flash-$ISN.bin" "$WORK/firmware-imx.bin" <<'PYEOF'
import sys
flash, image = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
if flash[0x8000:0x8000 + len(image)] != image:
    sys.exit("i.MX recovery flash check failed: the flash does not hold the image")
print("recovered i.MX flash verified: %d bytes at 0x8000" % len(image))
PYEOF

#!/usr/bin/env bash
# Runs Ondaline against a local station: installs what is missing, builds
# (build-demo), starts icecast2 with three spoken feeds, the reference web
# service with the user operator/operator and, if needed, a private
# PulseAudio, then Ondaline itself. On your display when $DISPLAY works,
# otherwise headless with screenshots. Everything it started is stopped on
# exit (Ctrl-C, "q", or the timeout when headless).
#
# Environment: ONDALINE_DEMO_DIR (state, default build-demo/demo),
# ONDALINE_DEMO_PORT (service port compiled into the demo build, default 18480),
# ONDALINE_DEMO_TIMEOUT (seconds a headless run lasts, default 90),
# ONDALINE_DEMO_STREAMS (feeds in the station's stream list, 2 or 3, default 2).
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$REPO/build-demo
DEMO=${ONDALINE_DEMO_DIR:-$BUILD/demo}
PORT=${ONDALINE_DEMO_PORT:-18480}
TIMEOUT=${ONDALINE_DEMO_TIMEOUT:-90}
STREAMS=${ONDALINE_DEMO_STREAMS:-2}
FEEDS=(1 2 3)
TONES=(0 440 660 880)
WORDS=(- "Feed one" "Feed two" "Feed three")

log() { printf '[demo %s] %s\n' "$(date +%T)" "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }
pid_alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# wait_for SECONDS CMD...: polls every 0.1 s
wait_for() { local n=$(( $1 * 10 )); shift; while [ $n -gt 0 ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; n=$((n-1)); done; return 1; }
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# ---------------------------------------------------------------- clean-up
STARTED=()          # "name pid", stopped in reverse order
HEADLESS_STARTED=0
remember() { STARTED+=("$1 $2"); }
stop_pid() {
  local name=$1 pid=$2 n=50
  pid_alive "$pid" || return 0
  kill -CONT "$pid" 2>/dev/null || true
  kill "$pid" 2>/dev/null || true
  while pid_alive "$pid" && [ $n -gt 0 ]; do sleep 0.1; n=$((n-1)); done
  pid_alive "$pid" && kill -9 "$pid" 2>/dev/null || true
  log "stopped $name ($pid)"
}
cleanup() {
  trap - EXIT INT TERM
  local i
  for (( i=${#STARTED[@]}-1; i>=0; i-- )); do stop_pid ${STARTED[$i]}; done
  if [ "$HEADLESS_STARTED" = 1 ]; then
    ONDALINE_HEADLESS_DIR=$DEMO/headless bash "$REPO/scripts/headless.sh" stop || true
  fi
  log "everything the demo started is stopped; its files stay in $DEMO"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- build
bash "$REPO/scripts/install-deps.sh"
port_busy "$PORT" && die "port $PORT is taken; run with ONDALINE_DEMO_PORT=<free port>"
log "building in $BUILD (service URL http://127.0.0.1:$PORT)"
mkdir -p "$BUILD"
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DONDALINE_SERVICE_URL="http://127.0.0.1:$PORT" \
  -DONDALINE_BUILD_TESTS=OFF -DONDALINE_BUILD_BENCH=OFF >"$BUILD/demo-configure.log" 2>&1 \
  || { cat "$BUILD/demo-configure.log" >&2; die "configuring failed"; }
cmake --build "$BUILD" -j"$(nproc)" --target ondaline ondaline-refservice
ONDALINE=$BUILD/ondaline
SERVICE=$BUILD/tools/refservice/ondaline-refservice
[ -x "$ONDALINE" ] && [ -x "$SERVICE" ] || die "the build produced no ondaline or ondaline-refservice"

mkdir -p "$DEMO"/{feeds,service,work}

# ---------------------------------------------------------------- peers
# The test station's peers (tools/peers.sh): icecast2, and unless you have a
# sound server of your own a private PulseAudio with a null output sink and a
# fake microphone that says "Microphone".
PRIVATE_PULSE=0
PEERS=(icecast)
if ! pactl info >/dev/null 2>&1; then PRIVATE_PULSE=1; PEERS=(pulse icecast); fi
setpriv --pdeathsig TERM bash "$REPO/tools/peers.sh" "$DEMO/peers" "${PEERS[@]}" \
  >"$DEMO/peers.env" 2>"$DEMO/peers.log" &
remember peers $!
wait_for 40 grep -q READY "$DEMO/peers.env" || die "the peers did not start: $(cat "$DEMO/peers.log")"
eval "$(grep = "$DEMO/peers.env")"
if [ "$PRIVATE_PULSE" = 1 ]; then
  export PULSE_SERVER XDG_RUNTIME_DIR
  log "private PulseAudio: output sink ondaline_out, microphone ondaline_vmic"
else
  log "using your PulseAudio server: you will hear the heard source"
fi
mount_listed() { curl -sf -u "admin:$ICECAST_ADMIN_PASSWORD" "http://127.0.0.1:$ICECAST_PORT/admin/listmounts" | grep -q "\"/feed$1\""; }

# One loop per feed: the voice over a quiet tone, 4 s, as raw PCM.
render() {
  local n=$1 f=$DEMO/feeds/feed$1
  [ -s "$f.raw" ] && return 0
  espeak-ng -v en -s 150 -w "$f.voice.wav" "${WORDS[$n]}"
  ffmpeg -hide_banner -loglevel error -y -i "$f.voice.wav" -f lavfi -t 4 -i "sine=frequency=${TONES[$n]}:sample_rate=44100" \
    -filter_complex "[0:a]aresample=44100,apad[v];[1:a]volume=0.25[t];[v][t]amix=inputs=2:duration=shortest:normalize=0,pan=stereo|c0=c0|c1=c0" \
    -f s16le -ar 44100 -ac 2 "$f.raw"
}
# The feeder writes the loop in 0.5 s chunks into a FIFO, or digital silence
# while feedN.silent exists; ffmpeg encodes it to MP3 for icecast at real time.
CHUNK=88200
feeder() {
  local n=$1 f=$DEMO/feeds/feed$1 i=0 chunks
  chunks=$(( $(stat -c %s "$f.raw") / CHUNK ))
  while :; do
    if [ -e "$f.silent" ]; then head -c $CHUNK /dev/zero || break
    else dd if="$f.raw" bs=$CHUNK skip=$i count=1 status=none || break; fi
    i=$(( (i + 1) % chunks ))
  done >"$f.fifo" 2>/dev/null
}
declare -A FEED_PID FEEDER_PID
start_feed() {
  local n=$1 f=$DEMO/feeds/feed$1
  rm -f "$f.fifo" && mkfifo "$f.fifo"
  ffmpeg -hide_banner -nostdin -loglevel error -re -f s16le -ar 44100 -ac 2 -i "$f.fifo" \
    -c:a libmp3lame -b:a 128k -content_type audio/mpeg -ice_name "Feed $n" -f mp3 \
    "icecast://source:$ICECAST_PASSWORD@127.0.0.1:$ICECAST_PORT/feed$n" >"$f.log" 2>&1 &
  FEED_PID[$n]=$!; remember "feed$n-encoder" $!
  feeder "$n" &
  FEEDER_PID[$n]=$!; remember "feed$n-feeder" $!
  wait_for 10 mount_listed "$n" || die "feed $n did not reach icecast (see $f.log)"
}
for n in "${FEEDS[@]}"; do render "$n"; start_feed "$n"; done
log "icecast2 on 127.0.0.1:$ICECAST_PORT with /feed1 (440 Hz), /feed2 (660 Hz), /feed3 (880 Hz)"

if [ "$PRIVATE_PULSE" = 1 ]; then
  espeak-ng -v en -s 150 -w "$DEMO/feeds/mic.wav" "Microphone"
  ( while :; do paplay -d ondaline_mic "$DEMO/feeds/mic.wav" || break; sleep 1; done ) >/dev/null 2>&1 &
  remember microphone $!
fi

# ---------------------------------------------------------------- service
DATA=$DEMO/service/data.json
STREAM_LIST="\"http://127.0.0.1:$ICECAST_PORT/feed1\", \"http://127.0.0.1:$ICECAST_PORT/feed2\""
[ "$STREAMS" = 3 ] && STREAM_LIST="$STREAM_LIST, \"http://127.0.0.1:$ICECAST_PORT/feed3\""
cat >"$DATA" <<EOF
{
  "stations": {
    "demo": {
      "name": "Demo Radio", "city": "Localhost", "logoFilename": "",
      "streams": [$STREAM_LIST]
    }
  },
  "users": []
}
EOF
"$SERVICE" --data "$DATA" --add-user operator --password operator --station demo --user-id 1 >/dev/null
"$SERVICE" --data "$DATA" --port "$PORT" --files "$DEMO/service" >"$DEMO/service/service.log" 2>&1 &
remember service $!
wait_for 10 port_busy "$PORT" || die "the reference service did not listen on $PORT (see $DEMO/service/service.log)"
log "reference service on http://127.0.0.1:$PORT, user operator / operator"

# ---------------------------------------------------------------- Ondaline
HEADLESS=1
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then HEADLESS=0; fi
if [ "$HEADLESS" = 1 ]; then
  eval "$(ONDALINE_HEADLESS_DIR=$DEMO/headless bash "$REPO/scripts/headless.sh" start)"
  HEADLESS_STARTED=1
fi
WORK=$DEMO/work
if [ ! -e "$WORK/ondaline.ini" ]; then
  # Shorter than the defaults (5 s) so that a failover on silence shows soon.
  printf '[General]\nsilenceDetectionStartMs=3000\nsilenceDetectionEndMs=3000\n' >"$WORK/ondaline.ini"
else
  # The service forgot the last run's session: start at the login view.
  sed -i -e '/^sid=/d' -e '/^username=/d' "$WORK/ondaline.ini"
fi
(cd "$WORK" && exec "$ONDALINE") >"$DEMO/ondaline.out" 2>&1 &
ONDALINE_PID=$!; remember ondaline $ONDALINE_PID
log "Ondaline runs in $WORK (log files ondaline_<date>.log there)"

cat <<EOF

  Log in as operator / operator. Then try, typing here and Return:
    k1 / k2   kill feed 1 or 2 (disconnect)      r1 / r2   restart it
    s1 / s2   toggle digital silence on a feed   p1 / p2   stall it (SIGSTOP), c1 / c2 go on
    q         stop everything
  The encoders' PIDs: feed1 ${FEED_PID[1]}, feed2 ${FEED_PID[2]}, feed3 ${FEED_PID[3]} (feed 3 is in the
  station's list with ONDALINE_DEMO_STREAMS=3). "Add recording source" in the main view adds the
  microphone$( [ "$PRIVATE_PULSE" = 1 ] && echo ', which says "Microphone"' ).

EOF

feed_command() {
  local action=$1 n=$2 f=$DEMO/feeds/feed$2
  [ -n "${FEED_PID[$n]:-}" ] || { log "no feed $n"; return; }
  case $action in
    k) stop_pid "feed$n-encoder" "${FEED_PID[$n]}"; stop_pid "feed$n-feeder" "${FEEDER_PID[$n]}" ;;
    r) pid_alive "${FEED_PID[$n]}" && { log "feed $n is running"; return; }
       start_feed "$n"; log "feed $n restarted (encoder ${FEED_PID[$n]})" ;;
    s) if [ -e "$f.silent" ]; then rm -f "$f.silent"; log "feed $n sounds"; else touch "$f.silent"; log "feed $n is silent"; fi ;;
    p) kill -STOP "${FEED_PID[$n]}"; log "feed $n stalled (icecast drops it after 10 s)" ;;
    c) kill -CONT "${FEED_PID[$n]}"; log "feed $n goes on" ;;
  esac
}

if [ "$HEADLESS" = 1 ]; then
  # The application window is the mapped 720 x 540 one among the program's.
  main_window() {
    local w
    for w in $(xdotool search --onlyvisible --pid "$ONDALINE_PID" 2>/dev/null); do
      xdotool getwindowgeometry "$w" 2>/dev/null | grep -q 'Geometry: 720x540' && { echo "$w"; return 0; }
    done
    return 1
  }
  wait_for 30 main_window || die "Ondaline showed no window (see $DEMO/ondaline.out)"
  WINDOW=$(main_window)
  sleep 2
  import -display "$DISPLAY" -window root "$DEMO/screenshot-login.png"
  {
    xdotool type --window "$WINDOW" --delay 30 operator
    xdotool key --window "$WINDOW" Tab
    xdotool type --window "$WINDOW" --delay 30 operator
    xdotool key --window "$WINDOW" Return
  } 2>/dev/null
  sleep 8
  import -display "$DISPLAY" -window root "$DEMO/screenshot.png"
  log "headless run: screenshots $DEMO/screenshot-login.png and $DEMO/screenshot.png"
  log "stopping in $TIMEOUT s (Ctrl-C stops at once)"
  end=$(( $(date +%s) + TIMEOUT ))
  while [ "$(date +%s)" -lt "$end" ] && pid_alive "$ONDALINE_PID"; do sleep 1; done
  exit 0
fi

while pid_alive "$ONDALINE_PID"; do
  if read -r -t 1 command; then
    case $command in
      q) log "stopping"; break ;;
      [krspc][1-3]) feed_command "${command:0:1}" "${command:1:1}" ;;
      "") ;;
      *) log "unknown command: $command" ;;
    esac
  elif [ $? -le 128 ]; then
    # end of input (not a terminal): just wait for Ondaline
    while pid_alive "$ONDALINE_PID"; do sleep 1; done
  fi
done
pid_alive "$ONDALINE_PID" || log "Ondaline has ended"

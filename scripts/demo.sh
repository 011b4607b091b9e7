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
free_port() {
  local i p
  for i in $(seq 1 100); do
    p=$(( 20000 + RANDOM % 30000 ))
    port_busy $p || { echo $p; return 0; }
  done
  return 1
}
random_token() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }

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

mkdir -p "$DEMO"/{pulse,icecast/log,feeds,service,work}

# ---------------------------------------------------------------- sound
# The user's own sound server when there is one, else a private one with a
# null output sink and a fake microphone that says "Microphone".
PRIVATE_PULSE=0
if ! pactl info >/dev/null 2>&1; then
  PRIVATE_PULSE=1
  export XDG_RUNTIME_DIR=$DEMO/pulse/xdg
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native
  cat >"$DEMO/pulse/private.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$XDG_RUNTIME_DIR/pulse/native
load-module module-null-sink sink_name=ondaline_mic rate=48000 channels=2 sink_properties=device.description=Demo_Microphone_Feed
load-module module-remap-source source_name=ondaline_vmic master=ondaline_mic.monitor source_properties=device.description=Demo_Microphone
load-module module-null-sink sink_name=ondaline_out rate=48000 channels=2 sink_properties=device.description=Demo_Speakers
set-default-sink ondaline_out
set-default-source ondaline_vmic
EOF
  HOME=$DEMO/pulse pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$DEMO/pulse/private.pa" \
    --log-target=file:"$DEMO/pulse/pulse.log" >"$DEMO/pulse/pulse.out" 2>&1 &
  remember pulseaudio $!
  wait_for 10 pactl info || die "PulseAudio did not come up (see $DEMO/pulse/pulse.log)"
  log "private PulseAudio: output sink ondaline_out, microphone ondaline_vmic"
else
  log "using your PulseAudio server: you will hear the heard source"
fi

# ---------------------------------------------------------------- feeds
ICE_PORT=$(free_port) || die "no free port for icecast2"
ICE_PASS=$(random_token)
ICE_ADMIN=$(random_token)
OWNER=""
if [ "$(id -u)" -eq 0 ]; then
  # icecast2 refuses to run as root
  OWNER="<changeowner><user>icecast2</user><group>icecast</group></changeowner>"
  chown -R icecast2:icecast "$DEMO/icecast/log"
fi
cat >"$DEMO/icecast/icecast.xml" <<EOF
<icecast>
  <location>localhost</location><admin>root@localhost</admin>
  <limits><clients>20</clients><sources>4</sources><queue-size>524288</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout><source-timeout>3</source-timeout>
    <burst-on-connect>1</burst-on-connect><burst-size>65535</burst-size></limits>
  <authentication><source-password>$ICE_PASS</source-password><relay-password>$ICE_ADMIN</relay-password>
    <admin-user>admin</admin-user><admin-password>$ICE_ADMIN</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>$ICE_PORT</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>1</fileserve>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>$DEMO/icecast/log</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog><loglevel>3</loglevel></logging>
  <security><chroot>0</chroot>$OWNER</security>
</icecast>
EOF
chmod 644 "$DEMO/icecast/icecast.xml"
# icecast2 2.4.4 may crash when asked for its stats the moment it listens:
# give it a second, and another start if it died all the same.
for attempt in 1 2 3; do
  icecast2 -c "$DEMO/icecast/icecast.xml" >"$DEMO/icecast/icecast.out" 2>&1 &
  ICE_PID=$!
  wait_for 10 port_busy "$ICE_PORT" && sleep 1
  if pid_alive "$ICE_PID" && curl -sf -o /dev/null -u "admin:$ICE_ADMIN" "http://127.0.0.1:$ICE_PORT/admin/stats"; then
    break
  fi
  stop_pid icecast2 "$ICE_PID"
  [ $attempt = 3 ] && die "icecast2 did not come up (see $DEMO/icecast/)"
  log "icecast2 failed to start, trying again"
done
remember icecast2 $ICE_PID
mount_listed() { curl -sf -u "admin:$ICE_ADMIN" "http://127.0.0.1:$ICE_PORT/admin/listmounts" | grep -q "\"/feed$1\""; }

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
    "icecast://source:$ICE_PASS@127.0.0.1:$ICE_PORT/feed$n" >"$f.log" 2>&1 &
  FEED_PID[$n]=$!; remember "feed$n-encoder" $!
  feeder "$n" &
  FEEDER_PID[$n]=$!; remember "feed$n-feeder" $!
  wait_for 10 mount_listed "$n" || die "feed $n did not reach icecast (see $f.log)"
}
for n in "${FEEDS[@]}"; do render "$n"; start_feed "$n"; done
log "icecast2 on 127.0.0.1:$ICE_PORT with /feed1 (440 Hz), /feed2 (660 Hz), /feed3 (880 Hz)"

if [ "$PRIVATE_PULSE" = 1 ]; then
  espeak-ng -v en -s 150 -w "$DEMO/feeds/mic.wav" "Microphone"
  ( while :; do paplay -d ondaline_mic "$DEMO/feeds/mic.wav" || break; sleep 1; done ) >/dev/null 2>&1 &
  remember microphone $!
fi

# ---------------------------------------------------------------- service
DATA=$DEMO/service/data.json
STREAM_LIST="\"http://127.0.0.1:$ICE_PORT/feed1\", \"http://127.0.0.1:$ICE_PORT/feed2\""
[ "$STREAMS" = 3 ] && STREAM_LIST="$STREAM_LIST, \"http://127.0.0.1:$ICE_PORT/feed3\""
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
    p) kill -STOP "${FEED_PID[$n]}"; log "feed $n stalled (icecast drops it after 3 s)" ;;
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

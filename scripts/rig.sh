# Test rig, sourced by scripts/test. rig_up starts a private desktop for the tests and exports
# its environment, and beside it a few seats: desktops of their own, on each of which one test
# at a time runs (testing/seat, which ctest hands them out to). rig_down stops exactly the
# processes it started (by pid), plus whatever was activated on its private buses, and removes
# its folder.
# shellcheck shell=bash

RIG_PIDS=()
RIG_BUS_CONFIG=$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing/rig-bus" && pwd)/session.conf

rig_wait() { # rig_wait <what> <command...>: retries for up to 60 s (a loaded 2-core CI
  # machine can take many seconds to start a daemon), or until the command exits with 125 (it
  # will never succeed); on failure shows the desktop's logs. The pause between tries grows,
  # so that several desktops starting at once do not load the machine further.
  local what=$1 deadline=$((SECONDS + 60)) pause=0.02 status; shift
  while ((SECONDS < deadline)); do
    "$@" >/dev/null 2>&1 && return 0 || status=$?
    ((status == 125)) && break
    sleep "$pause"
    case $pause in 0.02) pause=0.05 ;; 0.05) pause=0.1 ;; *) pause=0.2 ;; esac
  done
  echo "rig: $what did not come up" >&2
  tail -n 20 "$RIG_DESKTOP"/log/*.log >&2 2>/dev/null
  return 1
}

rig_start() { # rig_start <log name> <command...>
  local name=$1; shift
  "$@" >"$RIG_DESKTOP/log/$name.log" 2>&1 &
  RIG_PIDS+=($!)
}

rig_up() { # rig_up [seats]: the rig with that many seats (QUELTO_TEST_SEATS, else one per core
  # and at least two)
  local seats=${1:-${QUELTO_TEST_SEATS:-$(($(nproc) > 2 ? $(nproc) : 2))}}
  RIG_DIR=$(mktemp -d /tmp/quelto-rig.XXXXXX)
  export QUELTO_RIG_DIR=$RIG_DIR
  unset WAYLAND_DISPLAY GDK_BACKEND SESSION_MANAGER
  # Nothing of the desktop the tests happen to run on reaches them: its locale, its toolkit
  # and accessibility choices, its sound server, the program's own variables.
  unset LANGUAGE LC_ALL LC_CTYPE LC_MESSAGES LC_TIME LC_NUMERIC LC_COLLATE
  export LANG=C.UTF-8 TZ=UTC
  unset XDG_DATA_DIRS XDG_CONFIG_DIRS XDG_SESSION_TYPE XDG_CURRENT_DESKTOP DESKTOP_SESSION
  unset NO_AT_BRIDGE GTK_MODULES GTK_THEME GTK_IM_MODULE GDK_SCALE GDK_DPI_SCALE
  unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE
  unset APPIMAGE APPDIR QUELTO_URL QUELTO_WAYLAND QUELTO_LOG QUELTO_AEC_ENGINE \
    QUELTO_AEC_MODEL_DIR QUELTO_LOCALVQE_LIB QUELTO_LOCALVQE_MODEL QUELTO_REPLACES_PID
  # Settings only from the rig's own folders: no system dconf database (an accessibility
  # flag set machine-wide), no system sound-server configuration (another default server).
  printf 'user-db:user\n' >"$RIG_DIR/dconf-profile"
  export DCONF_PROFILE=$RIG_DIR/dconf-profile

  rig_folders "$RIG_DIR"
  rig_desktop_up || return 1
  rig_screens_up
  rig_seats_up "$seats" || return 1
  rig_watch
  echo "rig: up in $RIG_DIR (DISPLAY=$DISPLAY, $seats seats)"
}

# A watcher that takes the rig down once the shell that started it is gone without doing so
# (killed), so that no daemon or seat outlives its rig. rig_down stops it first, as the last
# process started.
rig_watch() {
  local owner=$BASHPID
  (
    set +e # the whole way down, whatever fails on it
    trap 'kill "${waiter:-}" 2>/dev/null; exit 0' TERM
    tail --pid="$owner" -f /dev/null &
    waiter=$!
    wait "$waiter"
    rig_down
  ) </dev/null >/dev/null 2>&1 &
  RIG_PIDS+=($!)
}

# rig_folders <folder>: the private home, runtime and settings folders of one desktop, exported.
rig_folders() {
  RIG_DESKTOP=$1
  mkdir -p "$RIG_DESKTOP"/{home,run,config,cache,data,state,log}
  chmod 700 "$RIG_DESKTOP/run"
  export HOME=$RIG_DESKTOP/home XDG_RUNTIME_DIR=$RIG_DESKTOP/run XDG_CONFIG_HOME=$RIG_DESKTOP/config
  export XDG_CACHE_HOME=$RIG_DESKTOP/cache XDG_DATA_HOME=$RIG_DESKTOP/data XDG_STATE_HOME=$RIG_DESKTOP/state
  # (PulseAudio looks in both configuration homes, depending on its version.)
  local conf
  for conf in "$HOME/.config/pulse" "$XDG_CONFIG_HOME/pulse"; do
    mkdir -p "$conf"
    : >"$conf/daemon.conf"
  done
  # The desktop's sound clients share its cookie, as on a real desktop. Without one, a program
  # started with folders of its own creates it, and its connections opened at once race on it.
  head -c 256 /dev/urandom >"$XDG_CONFIG_HOME/pulse/cookie"
  echo "cookie-file = $XDG_CONFIG_HOME/pulse/cookie" >"$XDG_CONFIG_HOME/pulse/client.conf"
  export PULSE_CLIENTCONFIG=$XDG_CONFIG_HOME/pulse/client.conf
  # Without a session bus GTK autolaunches stray buses that outlive the run.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
}

# A desktop in the folders of rig_folders: its session bus, Xvfb with openbox, the
# accessibility bus (also published on the display's root window), PulseAudio with the test
# devices. The daemons that need nothing of each other start together: a loaded machine makes
# each start slow, and waiting for them one after another would add it up.
rig_desktop_up() {
  # The rig's own bus configuration: only the rig's services can be started on demand, never
  # a daemon the machine happens to have installed.
  rig_start dbus dbus-daemon --config-file="$RIG_BUS_CONFIG" --nofork --nopidfile \
    --address="$DBUS_SESSION_BUS_ADDRESS"
  rig_xvfb_up || return 1
  rig_wait "session bus" gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId || return 1
  rig_start pulseaudio pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=stderr \
    --load=module-native-protocol-unix \
    "--load=module-null-sink sink_name=spk rate=48000 sink_properties=device.description=TestSpeaker" \
    "--load=module-null-sink sink_name=micsink rate=48000 sink_properties=device.description=MicFeed" \
    "--load=module-remap-source source_name=mic master=micsink.monitor source_properties=device.description=TestMic"
  # The bus started before the display: what it starts on demand (the accessibility launcher
  # itself, when asked for before the one started here holds its name) must get this desktop's
  # display, not the one the rig was started from.
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.UpdateActivationEnvironment "{'DISPLAY': '$DISPLAY'}" >/dev/null || return 1
  rig_wm_up openbox || return 1
  # Started with DISPLAY set, the launcher also puts the bus address on the root window; only
  # once the window manager holds the display, else Xvfb resets when the launcher lets go of it
  # and the address goes with the reset.
  rig_start at-spi /usr/libexec/at-spi-bus-launcher --launch-immediately
  rig_wait "accessibility bus" rig_a11y_address || return 1
  rig_wait "PulseAudio" pactl info || return 1
  pactl set-default-sink spk && pactl set-default-source mic
}

# rig_seats_up <count>: each seat a desktop of its own in $RIG_DIR/seats/<n>, kept by a shell of
# its own (rig_seat_keep) that takes it down when told to stop; and $RIG_DIR/seats.json, which
# hands them to ctest (--resource-spec-file) as resource "seat".
rig_seats_up() {
  local count=$1 n keepers=() spec=
  for ((n = 0; n < count; n++)); do
    rig_seat_keep "$RIG_DIR/seats/$n" &
    keepers+=($!)
    RIG_PIDS+=($!)
    spec+="${spec:+,}{\"id\":\"$n\",\"slots\":1}"
  done
  for ((n = 0; n < count; n++)); do
    # (125 once the keeper has given up.)
    rig_wait "seat $n" sh -c '[ -e "$1" ] || { kill -0 "$2" && exit 1; exit 125; }' _ \
      "$RIG_DIR/seats/$n/env" "${keepers[n]}" || return 1
  done
  printf '{"version":{"major":1,"minor":0},"local":[{"seat":[%s]}]}\n' "$spec" >"$RIG_DIR/seats.json"
}

# rig_seat_keep <folder>: brings up a seat's desktop, writes what a test on it exports to
# <folder>/env, and stays until SIGTERM, then takes the desktop down. Runs in a subshell.
rig_seat_keep() {
  RIG_PIDS=()
  trap 'rig_stop; exit 0' TERM
  rig_folders "$1"
  rig_desktop_up || { rig_stop; exit 1; }
  local name
  for name in HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_CACHE_HOME XDG_DATA_HOME XDG_STATE_HOME \
    PULSE_CLIENTCONFIG DBUS_SESSION_BUS_ADDRESS DISPLAY; do
    printf 'export %s=%q\n' "$name" "${!name}"
  done >"$1/env.part"
  mv "$1/env.part" "$1/env"
  wait
}

# rig_wm_up <log name>: openbox on $DISPLAY, ready once it holds the display. Started again
# when it exits at once: with X servers starting side by side it failed to open the display
# now and then.
rig_wm_up() {
  local try
  for try in 1 2 3; do
    rig_start "$1" openbox --sm-disable
    rig_wait "window manager" rig_wm_holds "${RIG_PIDS[-1]}" && return 0
    rig_running "${RIG_PIDS[-1]}" && return 1
    echo "rig: the window manager exited (try $try), starting again" >&2
  done
  return 1
}

rig_wm_holds() { # rig_wm_holds <pid>: the window manager holds the display; 125 once it is gone
  rig_running "$1" || return 125
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"
}

rig_a11y_address() { # prints the accessibility bus's address; fails while it does not answer
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.a11y.Bus.GetAddress 2>/dev/null | sed -n "s/^('\(.*\)',)$/\1/p" | grep .
}

rig_display_written() { # the whole line: a partly written number would name another display
  [ -s "$1" ] && [ "$(tail -c1 "$1")" = "" ]
}

# Xvfb on a display number it picks itself. Two X servers starting at the same moment can race
# for a number: the loser exits, and the number it wrote names the winner's display. So the
# display counts only once our Xvfb listens on its socket; if ours exits first, it starts
# again.
rig_xvfb_up() {
  local try pid
  for try in 1 2 3 4 5; do
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$RIG_DESKTOP/display" \
      >>"$RIG_DESKTOP/log/xvfb.log" 2>&1 &
    pid=$!
    rig_wait "Xvfb display number" rig_display_written "$RIG_DESKTOP/display" || return 1
    if rig_wait "Xvfb's display" rig_display_held_by "$pid" "$(head -n1 "$RIG_DESKTOP/display")"; then
      export DISPLAY=":$(head -n1 "$RIG_DESKTOP/display")"
      RIG_PIDS+=("$pid")
      rig_wait "Xvfb" xdpyinfo
      return
    fi
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    echo "rig: Xvfb lost the race for a display number (try $try), starting again" >&2
  done
  return 1
}

# rig_display_held_by <pid> <display number>: the process listens on the display's socket; 125
# when the process is gone.
rig_display_held_by() {
  kill -0 "$1" 2>/dev/null || return 125
  local inode
  for inode in $(awk -v path="/tmp/.X11-unix/X$2" '$8 == path { print $7 }' /proc/net/unix); do
    ls -l "/proc/$1/fd" 2>/dev/null | grep -q "socket:\[$inode\]" && return 0
  done
  return 1
}

# A second display with several monitors for the stage tests: Xorg with the dummy driver
# (outputs DUMMY0 to DUMMY15, which GTK names its monitors after and follows while running),
# DUMMY0 at 1920x1080, with openbox. Exported as QUELTO_RIG_SCREENS_DISPLAY; tests add and
# remove monitors with xrandr and put DUMMY0 back alone when they finish. Skipped (not
# exported) where Xorg or the dummy driver is missing.
rig_screens_up() {
  command -v Xorg >/dev/null && [ -e /usr/lib/xorg/modules/drivers/dummy_drv.so ] || {
    echo "rig: no Xorg dummy driver; multi-monitor tests will skip" >&2
    return 0
  }
  cat >"$RIG_DIR/xorg.conf" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3840 2160
  EndSubSection
EndSection
CONF
  Xorg -displayfd 3 -config "$RIG_DIR/xorg.conf" -noreset -nolisten tcp -novtswitch -sharevts \
    -logfile "$RIG_DIR/log/xorg-server.log" 3>"$RIG_DIR/screens-display" >"$RIG_DIR/log/xorg.log" 2>&1 &
  RIG_PIDS+=($!)
  rig_wait "Xorg display number" sh -c 'test "$(wc -l <"$1")" -ge 1' _ "$RIG_DIR/screens-display"
  local screens=":$(head -n1 "$RIG_DIR/screens-display")"
  rig_wait "Xorg" env DISPLAY="$screens" xdpyinfo
  DISPLAY=$screens xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary
  DISPLAY=$screens rig_wm_up openbox-screens
  export QUELTO_RIG_SCREENS_DISPLAY=$screens
}

# rig_sealed <command...>: runs the command in a private mount namespace where the machine's
# own application entries are hidden behind an empty folder, so the tests see only the
# desktop entries they write themselves. Root only, like the rest of the rig.
rig_sealed() {
  mkdir -p "$RIG_DIR/no-applications"
  unshare --mount --propagation private -- bash -c '
    empty=$1; shift
    for d in /usr/share/applications /usr/local/share/applications; do
      if [ -d "$d" ]; then mount --bind "$empty" "$d" || exit 1; fi
    done
    exec "$@"' rig_sealed "$RIG_DIR/no-applications" "$@"
}

rig_bus_pids() { # pids of every connection on a bus: rig_bus_pids <gdbus address options...>
  local names
  names=$(gdbus call "$@" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames 2>/dev/null | grep -o "':[0-9.]*'" | tr -d "'")
  for n in $names; do
    gdbus call "$@" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null \
      | grep -o '[0-9]\+' | tail -n1
  done
}

# Stops what this shell started for its desktop (and, on the rig's, the seats' keepers, which
# stop theirs), after the services activated on its private buses (the accessibility registry,
# dconf, ...), which are not its children: they are found through the buses before these go.
rig_stop() {
  local extra=() a11y pid i
  a11y=$(rig_a11y_address) || true
  [ -n "$a11y" ] && mapfile -t -O "${#extra[@]}" extra < <(rig_bus_pids --address "$a11y")
  mapfile -t -O "${#extra[@]}" extra < <(rig_bus_pids --session)
  for pid in "${extra[@]}"; do
    case " ${RIG_PIDS[*]} $$ " in *" $pid "*) ;; *) kill "$pid" 2>/dev/null || true ;; esac
  done
  for ((i = ${#RIG_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${RIG_PIDS[i]}" 2>/dev/null || true
  done
  # (The watcher's processes are not its children: it waits until they are gone.)
  for pid in "${RIG_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || while rig_running "$pid"; do sleep 0.05; done
  done
}

rig_running() { # rig_running <pid>: the process runs (a zombie no longer does)
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [[ ${stat##*) } != Z* ]]
}

rig_down() {
  [ -n "${RIG_DIR:-}" ] || return 0
  rig_stop
  if [ -n "${QUELTO_KEEP_RIG:-}" ]; then
    echo "rig: kept $RIG_DIR"
  else
    rm -rf "$RIG_DIR"
  fi
  RIG_DIR=
}

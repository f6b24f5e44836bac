# Test rig, sourced by scripts/test. rig_up starts a private desktop for the tests and
# exports its environment; rig_down stops exactly the processes it started (by pid), plus
# whatever was activated on its private buses, and removes its folder.
# shellcheck shell=bash

RIG_PIDS=()
RIG_BUS_CONFIG=$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing/rig-bus" && pwd)/session.conf

rig_wait() { # rig_wait <what> <command...>: retries for up to 60 s (a loaded 2-core CI
  # machine can take many seconds to start a daemon); on failure shows the rig's logs.
  local what=$1; shift
  for _ in $(seq 1 1200); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.05
  done
  echo "rig: $what did not come up" >&2
  tail -n 20 "$RIG_DIR"/log/*.log >&2 2>/dev/null
  return 1
}

rig_start() { # rig_start <log name> <command...>
  local name=$1; shift
  "$@" >"$RIG_DIR/log/$name.log" 2>&1 &
  RIG_PIDS+=($!)
}

rig_up() {
  RIG_DIR=$(mktemp -d /tmp/quelto-rig.XXXXXX)
  mkdir -p "$RIG_DIR"/{home,run,config,cache,data,state,log}
  chmod 700 "$RIG_DIR/run"
  export QUELTO_RIG_DIR=$RIG_DIR
  export HOME=$RIG_DIR/home XDG_RUNTIME_DIR=$RIG_DIR/run XDG_CONFIG_HOME=$RIG_DIR/config
  export XDG_CACHE_HOME=$RIG_DIR/cache XDG_DATA_HOME=$RIG_DIR/data XDG_STATE_HOME=$RIG_DIR/state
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
  # (PulseAudio looks in both configuration homes, depending on its version.)
  local conf
  for conf in "$HOME/.config/pulse" "$XDG_CONFIG_HOME/pulse"; do
    mkdir -p "$conf"
    : >"$conf/daemon.conf"
  done
  : >"$XDG_CONFIG_HOME/pulse/client.conf"
  export PULSE_CLIENTCONFIG=$XDG_CONFIG_HOME/pulse/client.conf

  # Session bus first: without it GTK autolaunches stray buses that outlive the run.
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
  # The rig's own bus configuration: only the rig's services can be started on demand, never
  # a daemon the machine happens to have installed.
  rig_start dbus dbus-daemon --config-file="$RIG_BUS_CONFIG" --nofork --nopidfile \
    --address="$DBUS_SESSION_BUS_ADDRESS"
  rig_wait "session bus" gdbus call --session --dest org.freedesktop.DBus \
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId

  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$RIG_DIR/display" \
    >"$RIG_DIR/log/xvfb.log" 2>&1 &
  RIG_PIDS+=($!)
  # Wait for the whole line: a partly written number would name another display.
  rig_wait "Xvfb display number" sh -c 'test "$(wc -l <"$1")" -ge 1' _ "$RIG_DIR/display"
  export DISPLAY=":$(head -n1 "$RIG_DIR/display")"
  rig_wait "Xvfb" xdpyinfo
  rig_start openbox openbox --sm-disable
  rig_wait "window manager" sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'

  rig_screens_up

  rig_start at-spi /usr/libexec/at-spi-bus-launcher --launch-immediately
  rig_wait "accessibility bus" gdbus call --session --dest org.a11y.Bus \
    --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress

  rig_start pulseaudio pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=stderr \
    --load=module-native-protocol-unix \
    "--load=module-null-sink sink_name=spk rate=48000 sink_properties=device.description=TestSpeaker" \
    "--load=module-null-sink sink_name=micsink rate=48000 sink_properties=device.description=MicFeed" \
    "--load=module-remap-source source_name=mic master=micsink.monitor source_properties=device.description=TestMic"
  rig_wait "PulseAudio" pactl info
  pactl set-default-sink spk
  pactl set-default-source mic
  echo "rig: up in $RIG_DIR (DISPLAY=$DISPLAY)"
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
  DISPLAY=$screens rig_start openbox-screens openbox --sm-disable
  rig_wait "window manager on Xorg" env DISPLAY="$screens" \
    sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"'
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

rig_down() {
  [ -n "${RIG_DIR:-}" ] || return 0
  local extra=() a11y
  # Services activated on the private buses (the accessibility registry, dconf, ...) are
  # not our children; find them through the buses before they go.
  a11y=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.a11y.Bus.GetAddress 2>/dev/null | sed -n "s/^('\(.*\)',)$/\1/p")
  [ -n "$a11y" ] && mapfile -t -O "${#extra[@]}" extra < <(rig_bus_pids --address "$a11y")
  mapfile -t -O "${#extra[@]}" extra < <(rig_bus_pids --session)
  local pid
  for pid in "${extra[@]}"; do
    case " ${RIG_PIDS[*]} $$ " in *" $pid "*) ;; *) kill "$pid" 2>/dev/null || true ;; esac
  done
  for ((i = ${#RIG_PIDS[@]} - 1; i >= 0; i--)); do
    kill "${RIG_PIDS[i]}" 2>/dev/null || true
  done
  for pid in "${RIG_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${QUELTO_KEEP_RIG:-}" ]; then
    echo "rig: kept $RIG_DIR"
  else
    rm -rf "$RIG_DIR"
  fi
  RIG_DIR=
}

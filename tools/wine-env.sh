# Sourced by the tools that run Windows programs: wine_env_start gives them one Wine prefix, one
# display and one wineserver kept alive; wine_env_stop ends the server (and a display it started).
# shellcheck shell=bash
# shellcheck source=tools/wine-defaults.sh
. "$(dirname "${BASH_SOURCE[0]}")/wine-defaults.sh"

wine_env_start() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    echo "wine: making prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
  fi
  if [ -z "${DISPLAY:-}" ]; then
    # One virtual display serves every shell: reuse the one an earlier call started.
    local remembered="$WINEPREFIX.display" n
    if [ -f "$remembered" ] && xdpyinfo -display "$(cat "$remembered")" >/dev/null 2>&1; then
      export DISPLAY=$(cat "$remembered")
    else
      for n in $(seq 91 140); do
        local lock="/tmp/.X$n-lock"
        if [ -e "$lock" ] && ! kill -0 "$(tr -dc 0-9 <"$lock")" 2>/dev/null; then
          rm -f "$lock" "/tmp/.X11-unix/X$n"  # left by a display that is gone
        fi
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "$lock" ] || break
      done
      Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
      WINE_ENV_XVFB_PID=$!
      export DISPLAY=":$n"
      for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      echo "$DISPLAY" >"$remembered"
    fi
  fi
  wineserver -p 2>/dev/null || true  # an already running server is fine
  # The first program of a session starts Wine's own services, which keep the standard handles
  # they inherit: start them here, on /dev/null, so that no test's output pipe stays open in them.
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

wine_env_stop() {
  wineserver -k 2>/dev/null || true
  if [ -n "${WINE_ENV_XVFB_PID:-}" ]; then
    kill "$WINE_ENV_XVFB_PID" 2>/dev/null || true
    rm -f "$WINEPREFIX.display"
  fi
}

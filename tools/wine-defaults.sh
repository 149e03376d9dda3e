# The Wine settings every tool shares, each one kept when the caller already set it: quiet Wine,
# the project's prefix, and no Mono or Gecko install prompt when a prefix is made. Sourced by
# tools/wine-env.sh (shells that run many programs) and tools/wine-run (CMake's emulator).
# shellcheck shell=bash
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$HOME/.cache/backupm/wineprefix}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

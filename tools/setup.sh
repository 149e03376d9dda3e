#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking need, and nothing
# else; does nothing when all are there. Needs root or sudo rights (apt-get).
set -euo pipefail

packages=(
  cmake make g++ clang clang-format clang-tidy cppcheck
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  googletest libgtest-dev libbenchmark-dev zlib1g-dev libclang-rt-14-dev libfuzzer-14-dev
  wine wine64 xvfb xauth x11-utils faketime
  lhasa 7zip libarchive-tools unar python3 python3-pytest zip unzip e2fsprogs hyperfine file
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# Builds backupm and runs one backup of a data folder under Wine: the README's main command.
#   tools/backup.sh [DATA_FOLDER]
# Installs what is missing (tools/setup.sh), builds the mingw-release preset (tools/build.sh),
# places backupm.exe and the companion archivers in the data folder (that is where the program
# lives and works) and runs it there; without a folder, a small sample data folder is made first.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
tools/setup.sh
tools/build.sh mingw-release >/dev/null
bin=$repo/build/mingw-release/bin

data=${1:-}
if [ -z "$data" ]; then
  data=$repo/build/sample-data
  rm -rf "$data" "$repo/build/sample-copies"
  mkdir -p "$data"/{IMAGES,ICONS,PHOTOS,SOUNDS,COVERS} "$repo/build/sample-copies"
  printf 'Language=EN\r\nBackup format=0\r\n' >"$data/SETTINGS.ZKF"
  printf 'Z:%s\r\n' "$(echo "$repo/build/sample-copies" | tr / '\\')" >"$data/Zererudo.zkf"
  for n in 1 2 3; do seq 1 $((n * 2000)) | sed "s/^/record $n: /" >"$data/CARDS$n.ZKF"; done
  head -c 20000 /dev/urandom >"$data/IMAGES/cover.jpg"
  printf 'icon' >"$data/ICONS/app.ico"
  head -c 5000 /dev/zero >"$data/PHOTOS/photo.bmp"
  printf 'RIFF' >"$data/SOUNDS/beep.wav"
  printf 'cover' >"$data/COVERS/front.png"
  echo "sample data folder: $data"
fi
[ -d "$data" ] || { echo "no such folder: $data" >&2; exit 2; }
data=$(cd "$data" && pwd)

cp "$bin/backupm.exe" "$data/"
for companion in LHA.exe 7-zip64.dll; do
  if [ -f "$bin/$companion" ]; then cp "$bin/$companion" "$data/"; fi
done

. tools/wine-env.sh
trap wine_env_stop EXIT
wine_env_start
status=0
(cd "$data" && wine backupm.exe) || status=$?
echo "backupm exited with $status; archives in $data:"
ls -l "$data" | grep -E 'BACKUPM[0-9]{2}\.' || echo "  (none)"

#!/usr/bin/env bash
# Installs what the benchmark suite needs on top of the build tools: Debian
# documentation packages (the source of the benchmark corpus), the bare
# decompressors and GNU time, and the peer packages in the project's venv.
# Safe to run again; it only does work when something is missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
venv=${SKEINWORK_VENV:-$root/.venv}

debian_packages=(
  time gzip xz-utils
  linux-source
  manpages manpages-de manpages-fr manpages-es manpages-it manpages-pl manpages-pt-br
  manpages-ru manpages-uk manpages-ja manpages-zh
  python3-doc debian-handbook
)

missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "bench/setup: installing Debian packages: ${missing[*]}" >&2
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -x "$venv/bin/python" ]; then
  "$root/scripts/bootstrap.sh"
fi
stamp=$venv/.bench-requirements
digest=$(sha256sum "$root/bench/requirements.txt" | cut -c1-16)
if [ "$(cat "$stamp" 2>/dev/null)" != "$digest" ]; then
  "$venv/bin/python" -m pip install -q --progress-bar off -r "$root/bench/requirements.txt"
  echo "$digest" >"$stamp"
fi

#!/usr/bin/env bash
# Installs what the suite needs, builds the programs (optimised), and starts
# host_agent on its default port with a local self-signed certificate
# (scripts/run-host-agent.sh). Flags given to this script go on to the agent,
# e.g. `bash scripts/start.sh --port=12900`.
#
# Before the start it puts the two agent files a deployed host already has
# into the agent's configuration directory ($VLM_AGENT_HOME/conf, default
# ~/.velmor-agent/conf, or the --conf_dir given), which discover answers from:
#   uuid           the host's agent id, made once (uuidgen) and kept;
#   agent_version  the build's version (host_agent --version), written when
#                  missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"
bin=$build/vxa/host_agent

home=${VLM_AGENT_HOME:-$HOME/.velmor-agent}
conf=$home/conf
# The agent takes the last --conf_dir it is given; so does this.
next=
for arg in "$@"; do
  if [ -n "$next" ]; then conf=$arg; next=; continue; fi
  case $arg in
    --conf_dir=*|-conf_dir=*) conf=${arg#*=} ;;
    --conf_dir|-conf_dir) next=1 ;;
    --) break ;;
  esac
done
mkdir -p "$conf"
if [ ! -s "$conf/uuid" ]; then
  if command -v uuidgen >/dev/null; then
    id=$(uuidgen)
  else
    id=$(cat /proc/sys/kernel/random/uuid)
  fi
  printf '%s\n' "$id" > "$conf/uuid.tmp" && mv "$conf/uuid.tmp" "$conf/uuid"
  echo "Made the agent id $id in $conf/uuid"
fi
if [ ! -s "$conf/agent_version" ]; then
  version=$("$bin" --version | sed -n '1s/^.* version //p')
  printf '%s\n' "$version" > "$conf/agent_version.tmp" &&
    mv "$conf/agent_version.tmp" "$conf/agent_version"
  echo "Wrote the agent version $version in $conf/agent_version"
fi
exec bash scripts/run-host-agent.sh "$bin" "$@"

#!/usr/bin/env bash
# Installs what the suite needs, builds the programs (optimised), and starts
# host_agent on its default port with a local self-signed certificate.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$jobs"
exec bash scripts/run-host-agent.sh "$build/vxa/host_agent"

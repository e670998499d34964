#!/usr/bin/env bash
# Builds the installer and vexapack, writes a fresh sample machine to
# demo/machine and starts the installer on it in this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build vexafix vexapack make_sample_machine >/dev/null
build/tools/make_sample_machine demo/machine
echo "Built build/run/vexafix and build/tools/vexapack."
echo "Sample machine written to demo/machine. Starting the installer..."
sleep 1
set +e
build/run/vexafix --machine demo/machine
code=$?
echo "vexafix ended with exit code $code"
exit $code

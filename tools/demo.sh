#!/usr/bin/env bash
# Builds the installer, writes a fresh sample machine to demo/machine and
# starts the installer on it in this terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build vexafix make_sample_machine >/dev/null
build/tools/make_sample_machine demo/machine
echo "Sample machine written to demo/machine. Starting the installer..."
sleep 1
set +e
build/run/vexafix --machine demo/machine
code=$?
echo "vexafix ended with exit code $code"
exit $code

#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# CRIU runs the checkpoint-restart tests; where it cannot be had they are skipped.
scripts/provision-criu.sh >/dev/null || echo "test.sh: no usable criu, its tests will be skipped" >&2
cmake --workflow --preset test

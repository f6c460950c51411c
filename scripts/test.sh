#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --workflow --preset test

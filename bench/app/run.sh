#!/usr/bin/env bash
# The administration routes against the running ombrino: /health requests per second, a
# config PUT's time to disk, help-desk answers to many subscribers. Settings: see run.py.
exec bash "$(dirname "$0")/../run_py.sh" "$(dirname "$0")"

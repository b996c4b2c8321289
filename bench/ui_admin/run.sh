#!/usr/bin/env bash
# The administration pages' longest tasks against the running ombrino holding 10,000 alarms and
# a device of 10,000 channels. Settings: see run.py; OMBRINO_BIN overrides the build.
exec bash "$(dirname "$0")/../run_py.sh" "$(dirname "$0")"

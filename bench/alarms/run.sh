#!/usr/bin/env bash
# Alarms stored per second against the running ombrino, on SQLite and on PostgreSQL: the
# release build (build-rel) when there is one, else the sanitizer test build (figures then say
# so). Settings: see run.py; OMBRINO_BIN overrides the choice.
exec bash "$(dirname "$0")/../run_py.sh" "$(dirname "$0")"

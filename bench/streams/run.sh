#!/usr/bin/env bash
# The stream listing against the running ombrino at 100 and 1,000 live pulled streams: the
# release build (build-rel) when there is one, else the sanitizer test build (figures then say so).
# Settings: see run.py; OMBRINO_BIN overrides the choice.
exec bash "$(dirname "$0")/../run_py.sh" "$(dirname "$0")"

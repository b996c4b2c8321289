#!/usr/bin/env bash
# The cascade page's share picker with 10,000 channels against the running ombrino: the release
# build (build-rel) when there is one, else the sanitizer test build (figures then say so).
# Settings: see run.py; OMBRINO_BIN overrides the choice.
exec bash "$(dirname "$0")/../run_py.sh" "$(dirname "$0")"

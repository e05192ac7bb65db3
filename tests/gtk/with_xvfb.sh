#!/usr/bin/env bash
# Runs a command on a private Xvfb display. Exit status 77 (skipped) when no
# Xvfb is installed.
set -u
if ! command -v xvfb-run >/dev/null 2>&1 || ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIPPED: Xvfb is not installed (scripts/setup.sh installs it)"
  exit 77
fi
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"

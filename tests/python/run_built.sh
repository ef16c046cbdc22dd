#!/bin/sh
# Runs the package's tests on the module of this build rather than on one
# that pip builds: how a sanitized module is tested, with the sanitizer
# runtimes preloaded into Python (LD_PRELOAD, from CTest).
#   run_built.sh PYTHON SOURCE_DIR WORK_DIR MODULE [FLICKERLOOM_COMMAND]
set -eu
python=$1
source_dir=$2
work=$3
module=$4
export FLICKERLOOM_CLI="${5:-}"

rm -rf "$work"
mkdir -p "$work/flickerloom"
cp "$source_dir"/python/flickerloom/*.py "$module" "$work/flickerloom/"
cd "$work"
PYTHONPATH="$work" exec "$python" -m pytest -q -p no:cacheprovider "$source_dir/tests/python"

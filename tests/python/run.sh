#!/bin/sh
# Installs the flickerloom package into a fresh virtual environment the way
# a user would, offline and with Debian's packages only, then runs its tests.
#   run.sh PYTHON SOURCE_DIR WORK_DIR [FLICKERLOOM_COMMAND]
set -eu
python=$1
source_dir=$2
work=$3
export FLICKERLOOM_CLI="${4:-}"

# Built as a user builds it: not with the flags of a sanitized or 32-bit run,
# whose module this Python could not load.
unset CFLAGS CXXFLAGS LDFLAGS

rm -rf "$work"
mkdir -p "$work"
"$python" -m venv --system-site-packages "$work/venv"
FLICKERLOOM_PYTHON_BUILD="$work/package" FLICKERLOOM_CMAKE_ARGS="-DFLICKERLOOM_WERROR=ON" \
  "$work/venv/bin/python" -m pip install --no-build-isolation --no-index --quiet \
  --disable-pip-version-check --root-user-action=ignore "$source_dir"
# From outside the source tree, so that the installed package is the one imported.
cd "$work"
exec "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$source_dir/tests/python"

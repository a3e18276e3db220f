#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default
if [ ! -x build/default/shell/kel_shell ]; then
	echo "kel_shell is not built yet: the build is done, nothing to start."
	exit 0
fi
if [ ! -e big_file ]; then
	build/default/tools/mkkelfs big_file 1G
fi
exec build/default/shell/kel_shell "$@"

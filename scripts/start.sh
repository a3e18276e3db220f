#!/usr/bin/env bash
# Installs what is missing, builds, makes the default image if there is none,
# and starts kel_shell on it (arguments are passed on: a seed or an image).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh default

shell_bin=build/default/shell/kel_shell
mkkelfs_bin=build/default/tools/mkkelfs
if [ ! -x "$shell_bin" ]; then
	echo "kel_shell is not built yet: the build is done, nothing to start."
	exit 0
fi

# The shell mounts big_file from the current directory.  1 GiB holds the
# 409600000 bytes of wrstream's default run with room for the metadata;
# mkkelfs sizes a new image with ftruncate, so it takes no space until written.
if [ ! -e big_file ]; then
	if [ ! -x "$mkkelfs_bin" ]; then
		echo "mkkelfs is not built: cannot make big_file." >&2
		exit 1
	fi
	"$mkkelfs_bin" big_file 1G
fi
exec "$shell_bin" "$@"

# The cases of run_fuse_case.sh, one function each.  Every case starts with a
# fresh image and the helpers of that script; a case that mounts ends with
# the volume unmounted and checks that the image is clean.

# Ends a case: unmount, clean image.
finish_clean() {
	unmount_volume
	image_is_clean || fail "the image is not clean after the unmount"
}

# The daemon in the background (no -f) returns only once the volume is
# mounted; ls, stat and df see the empty volume's root; fusermount3 -u ends
# the daemon and leaves the image clean.
case_mount_background() {
	"$daemon_bin" "$image" "$mnt" >"$scratch/daemon.log" 2>&1 \
		|| fail "the daemon answered $? for a mount that should work"
	mountpoint -q "$mnt" || fail "the daemon returned before the volume was mounted"

	expect_eq "listing of the empty root" "$(ls -A "$mnt")" ""
	expect_eq "type and mode of the root" "$(stat -c '%F %a' "$mnt")" "directory 755"
	expect_eq "file system type" "$(awk -v m="$mnt" '$2 == m { print $3 }' /proc/mounts)" \
		"fuse.kelfs"
	expect_eq "name length limit" "$(stat -f -c %l "$mnt")" "255"
	local blocks
	blocks=$(stat -f -c '%b' "$mnt")
	[ "$blocks" -gt 0 ] || fail "statfs reports $blocks blocks"

	# Find the daemon by the unique scratch path it was given, to wait for it.
	local pid found=
	for pid in $(pgrep -f -- "$mnt"); do
		found=$pid
	done
	[ -n "$found" ] || fail "no daemon serves $mnt"
	fusermount3 -u "$mnt" || fail "fusermount3 -u failed"
	local step
	for ((step = 0; step < kWaitSteps; step++)); do
		kill -0 "$found" 2>/dev/null || break
		sleep 0.05
	done
	kill -0 "$found" 2>/dev/null && fail "the daemon did not end after the unmount"
	image_is_clean || fail "the image is not clean after the unmount"
}

# A usage error and a missing image are refused without mounting.
case_refusals() {
	"$daemon_bin" >/dev/null 2>&1
	expect_eq "status without arguments" "$?" "2"
	"$daemon_bin" "$scratch/missing" "$mnt" >"$scratch/out" 2>&1
	expect_eq "status for a missing image" "$?" "1"
	grep -q "missing" "$scratch/out" || fail "no reason given: $(cat "$scratch/out")"
	printf 'not a volume' >"$scratch/junk"
	truncate -s 1M "$scratch/junk"
	"$daemon_bin" "$scratch/junk" "$mnt" >"$scratch/out" 2>&1
	expect_eq "status for an image that is no volume" "$?" "1"
	mountpoint -q "$mnt" && fail "something was mounted"
	return 0
}

# Files: write, cat, cp of a host file, dd into the middle, truncate up and
# down, mv, rm; each result compared with the same steps done on the host.
case_files() {
	mount_volume
	need "create files" sh -c "echo hello > '$mnt/hello.txt'"
	expect_eq "cat" "$(cat "$mnt/hello.txt")" "hello"

	head -c 300000 /dev/urandom >"$host/random"
	need "copy a file in" cp "$host/random" "$mnt/random"
	cmp "$host/random" "$mnt/random" || fail "the copy differs from its source"
	expect_eq "stat size" "$(stat -c %s "$mnt/random")" "300000"

	# Overwrite a stretch inside the file, leaving the rest.
	head -c 5000 /dev/urandom >"$host/patch"
	dd if="$host/patch" of="$mnt/random" bs=1000 seek=77 conv=notrunc status=none \
		|| fail "dd into the file failed"
	dd if="$host/patch" of="$host/random" bs=1000 seek=77 conv=notrunc status=none
	cmp "$host/random" "$mnt/random" || fail "dd wrote the wrong bytes"

	# Growing reads back zeros, shrinking cuts.
	need "truncate files" truncate -s 400000 "$mnt/random"
	truncate -s 400000 "$host/random"
	cmp "$host/random" "$mnt/random" || fail "the grown file differs"
	need "truncate files" truncate -s 1234 "$mnt/random"
	truncate -s 1234 "$host/random"
	cmp "$host/random" "$mnt/random" || fail "the shrunk file differs"
	expect_eq "size after truncate" "$(stat -c %s "$mnt/random")" "1234"

	# Rewriting through O_TRUNC.
	echo "second" >"$mnt/hello.txt"
	expect_eq "cat after rewrite" "$(cat "$mnt/hello.txt")" "second"
	echo "more" >>"$mnt/hello.txt"
	expect_eq "cat after append" "$(cat "$mnt/hello.txt")" "$(printf 'second\nmore')"

	need "make directories" mkdir "$mnt/dir"
	need "rename" mv "$mnt/hello.txt" "$mnt/dir/moved.txt"
	[ -e "$mnt/hello.txt" ] && fail "the old name is still there"
	expect_eq "cat after mv" "$(cat "$mnt/dir/moved.txt")" "$(printf 'second\nmore')"
	expect_eq "listing" "$(ls "$mnt" | tr '\n' ' ')" "dir random "

	need "remove files" rm "$mnt/random"
	expect_error "No such file or directory" cat "$mnt/random"
	chmod 600 "$mnt/dir/moved.txt" || fail "chmod failed"
	expect_eq "mode after chmod" "$(stat -c %a "$mnt/dir/moved.txt")" "600"
	touch -m -d "2001-02-03 04:05:06 UTC" "$mnt/dir/moved.txt" || fail "touch -d failed"
	expect_eq "mtime after touch" "$(stat -c %Y "$mnt/dir/moved.txt")" "981173106"
	chown 1234:5678 "$mnt/dir/moved.txt" || fail "chown failed"
	expect_eq "owner after chown" "$(stat -c %u:%g "$mnt/dir/moved.txt")" "1234:5678"

	# fsync through dd and sync FILE.
	dd if=/dev/zero of="$mnt/synced" bs=4096 count=16 conv=fsync status=none \
		|| fail "dd conv=fsync failed"
	sync "$mnt/synced" || fail "sync FILE failed"
	rm "$mnt/synced"
	finish_clean

	# Everything is there after a remount.
	mount_volume
	expect_eq "content after remount" "$(cat "$mnt/dir/moved.txt")" "$(printf 'second\nmore')"
	expect_eq "listing after remount" "$(ls "$mnt" | tr '\n' ' ')" "dir "
	finish_clean
}

# Directories: nested mkdir, a directory larger than one FUSE readdir reply
# (listed completely and once), rmdir of a non-empty one refused, rm -r,
# find, and a host tree copied in and compared with diff -r.
case_directories() {
	mount_volume
	need "make directories" mkdir -p "$mnt/a/b/c"
	expect_eq "find" "$(cd "$mnt" && find . | sort | tr '\n' ' ')" ". ./a ./a/b ./a/b/c "
	expect_error "Directory not empty" rmdir "$mnt/a"

	local i
	for ((i = 0; i < 300; i++)); do
		: >"$mnt/a/file-with-a-fairly-long-name-$i" || fail "cannot create file $i"
	done
	expect_eq "entries listed" "$(ls "$mnt/a" | wc -l)" "301"
	expect_eq "distinct entries" "$(ls -f "$mnt/a" | sort -u | wc -l)" "303"
	expect_eq "ls -l lines" "$(ls -l "$mnt/a" | grep -c '^-')" "300"

	need "remove trees" rm -r "$mnt/a"
	expect_eq "listing after rm -r" "$(ls -A "$mnt")" ""

	mkdir -p "$host/tree/sub/deeper"
	head -c 70000 /dev/urandom >"$host/tree/sub/data.bin"
	echo "note" >"$host/tree/note.txt"
	: >"$host/tree/sub/deeper/empty"
	ln -s ../note.txt "$host/tree/sub/link"
	need "copy trees" cp -r "$host/tree" "$mnt/tree"
	diff -r "$host/tree" "$mnt/tree" || fail "the copied tree differs"
	need "copy trees" cp -a "$host/tree" "$mnt/tree-a"
	diff -r "$host/tree" "$mnt/tree-a" || fail "the tree copied with cp -a differs"
	expect_eq "mode kept by cp -a" "$(stat -c %a "$mnt/tree-a/sub/data.bin")" \
		"$(stat -c %a "$host/tree/sub/data.bin")"

	# tar out of the volume and back into it.
	tar -C "$mnt" -cf "$host/tree.tar" tree || fail "tar cannot read the volume"
	mkdir "$mnt/unpacked" || fail "mkdir failed"
	tar -C "$mnt/unpacked" -xf "$host/tree.tar" || fail "tar cannot extract into the volume"
	diff -r "$host/tree" "$mnt/unpacked/tree" || fail "the extracted tree differs"
	finish_clean

	mount_volume
	diff -r "$host/tree" "$mnt/unpacked/tree" || fail "the tree differs after remount"
	finish_clean
}

# Symbolic links; hard links are refused.
case_links() {
	mount_volume
	echo "target text" >"$mnt/target" || fail "cannot create the target"
	need "make symbolic links" ln -s target "$mnt/link"
	expect_eq "readlink" "$(readlink "$mnt/link")" "target"
	expect_eq "cat through the link" "$(cat "$mnt/link")" "target text"
	expect_eq "type" "$(stat -c %F "$mnt/link")" "symbolic link"
	expect_eq "a link's size is its text's length" "$(stat -c %s "$mnt/link")" "6"
	local long
	long=$(printf 'x%.0s' $(seq 1 300))
	need "make symbolic links" ln -s "$long" "$mnt/long"
	expect_eq "readlink of a long link" "$(readlink "$mnt/long")" "$long"
	expect_eq "a long link's size" "$(stat -c %s "$mnt/long")" "300"
	# The longest text the host takes (PATH_MAX less the terminator) is
	# stored and read back whole, also after a remount.
	local longest
	longest=$(head -c 4095 /dev/zero | tr '\0' 'y')
	need "make a link of the longest text" ln -s "$longest" "$mnt/longest"
	expect_eq "readlink of the longest link" "$(readlink "$mnt/longest")" "$longest"
	expect_eq "the longest link's size" "$(stat -c %s "$mnt/longest")" "4095"
	unmount_volume
	mount_volume
	expect_eq "the longest link after a remount" "$(readlink "$mnt/longest")" "$longest"
	need "make symbolic links" ln -s /nowhere/at/all "$mnt/dangling"
	expect_error "No such file or directory" cat "$mnt/dangling"

	# A node has one name: hard links are refused as link(2) does on such
	# file systems, and nothing changes.
	expect_error "Operation not permitted" ln "$mnt/target" "$mnt/hard"
	[ -e "$mnt/hard" ] && fail "a hard link appeared"
	expect_eq "target unchanged" "$(cat "$mnt/target")" "target text"
	finish_clean
}

# Links written by others: a text longer than a path is read back whole, and
# a short link whose text covers the stream's size field reports the text's
# length and is removed without harm.
case_other_links() {
	"$(dirname "$probe_bin")/fuse_make_links" "$image" || fail "cannot make the links"
	mount_volume
	expect_eq "a long link's text" "$(readlink "$mnt/long" | tr -d '\n' | wc -c)" "3000"
	expect_eq "a long link's size" "$(stat -c %s "$mnt/long")" "3000"
	expect_eq "a short link's text" "$(readlink "$mnt/short")" "$(printf 'S%.0s' $(seq 1 140))"
	expect_eq "a short link's size" "$(stat -c %s "$mnt/short")" "140"
	rm "$mnt/short" || fail "cannot remove the short link"
	touch "$mnt/after" || fail "the volume refuses changes after the removal"
	finish_clean
	"$fsck_bin" -n "$image" >"$scratch/fsck.log" 2>&1 || fail "kelfsck: $(cat "$scratch/fsck.log")"
}

# rename(2) and renameat2(2): replacing, RENAME_NOREPLACE, and the flags the
# volume cannot do.
case_rename_flags() {
	mount_volume
	echo one >"$mnt/one" && echo two >"$mnt/two" || fail "cannot create the files"
	expect_eq "exchange" "$(probe rename exchange "$mnt/one" "$mnt/two")" "EINVAL"
	expect_eq "whiteout" "$(probe rename whiteout "$mnt/one" "$mnt/two")" "EINVAL"
	expect_eq "noreplace onto an existing name" "$(probe rename noreplace "$mnt/one" "$mnt/two")" \
		"EEXIST"
	expect_eq "target kept" "$(cat "$mnt/two")" "two"
	expect_eq "source kept" "$(cat "$mnt/one")" "one"
	expect_eq "noreplace onto a free name" "$(probe rename noreplace "$mnt/one" "$mnt/three")" "ok"
	expect_eq "renamed" "$(cat "$mnt/three")" "one"
	expect_eq "plain rename replaces" "$(probe rename none "$mnt/three" "$mnt/two")" "ok"
	expect_eq "replaced" "$(cat "$mnt/two")" "one"
	expect_eq "names left" "$(ls "$mnt" | tr '\n' ' ')" "two "
	mkdir "$mnt/d" || fail "mkdir failed"
	expect_eq "mv -n keeps the target" "$(mv -n "$mnt/two" "$mnt/d" && ls "$mnt/d")" "two"
	expect_eq "unlink while open" "$(probe unlink-open "$mnt/gone")" "ok"
	finish_clean
}

# Extended attributes: user.NAME and the type convention user.kel.type.NAME.
case_xattrs() {
	mount_volume
	echo data >"$mnt/f" || fail "cannot create the file"
	need "write attributes" setfattr -n user.color -v red "$mnt/f"
	expect_eq "value" "$(getfattr --only-values -n user.color "$mnt/f")" "red"
	expect_eq "type of a text value" "$(getfattr --only-values -n user.kel.type.color "$mnt/f")" \
		"43535452"
	expect_eq "dump of a text attribute" "$(getfattr -d "$mnt/f" | grep '^user')" 'user.color="red"'

	# Replacing keeps the type; a shorter value leaves no tail.
	setfattr -n user.color -v "re" "$mnt/f" || fail "cannot replace"
	expect_eq "shorter value" "$(getfattr --only-values -n user.color "$mnt/f")" "re"

	# A binary value is 'RAWT' and its type entry is listed.
	setfattr -n user.blob -v 0x00ff10 "$mnt/f" || fail "cannot write a binary value"
	expect_eq "binary value" "$(getfattr -e hex --only-values -n user.blob "$mnt/f" | od -An -t x1 | tr -d ' \n')" \
		"00ff10"
	expect_eq "type of a binary value" "$(getfattr --only-values -n user.kel.type.blob "$mnt/f")" \
		"52415754"
	getfattr -d -m - "$mnt/f" | grep -q '^user.kel.type.blob=' || fail "the type entry is not listed"

	# A type first, then the value: the value takes that type.
	setfattr -n user.kel.type.count -v 4C4F4E47 "$mnt/f" || fail "cannot write a type"
	setfattr -n user.count -v 0x2a000000 "$mnt/f" || fail "cannot write the value"
	expect_eq "type kept" "$(getfattr --only-values -n user.kel.type.count "$mnt/f")" "4C4F4E47"
	# Retyping keeps the value.
	setfattr -n user.kel.type.color -v 4D494D53 "$mnt/f" || fail "cannot retype"
	expect_eq "retyped value" "$(getfattr --only-values -n user.color "$mnt/f")" "re"
	expect_eq "retyped" "$(getfattr --only-values -n user.kel.type.color "$mnt/f")" "4D494D53"
	# Removing the type entry gives the inferred type back.
	setfattr -x user.kel.type.color "$mnt/f" || fail "cannot remove a type entry"
	expect_eq "inferred again" "$(getfattr --only-values -n user.kel.type.color "$mnt/f")" \
		"43535452"
	expect_error "Invalid argument" setfattr -n user.kel.type.color -v LONG "$mnt/f"

	# XATTR_CREATE and XATTR_REPLACE.
	expect_eq "create over existing" "$(probe setxattr create "$mnt/f" user.color x)" "EEXIST"
	expect_eq "replace missing" "$(probe setxattr replace "$mnt/f" user.none x)" "ENODATA"
	expect_eq "create new" "$(probe setxattr create "$mnt/f" user.fresh x)" "ok"

	# Copies on the volume carry the types, in whatever order cp sets them.
	need "copy attributes" cp -a "$mnt/f" "$mnt/g"
	expect_eq "copied type" "$(getfattr --only-values -n user.kel.type.count "$mnt/g")" "4C4F4E47"
	expect_eq "copied value" "$(getfattr -e hex --only-values -n user.count "$mnt/g" | od -An -t x1 | tr -d ' \n')" \
		"2a000000"

	setfattr -x user.color "$mnt/f" || fail "cannot remove"
	expect_error "No such attribute" getfattr -n user.color "$mnt/f"
	expect_error "No such attribute" setfattr -x user.color "$mnt/f"
	expect_error "Operation not supported" setfattr -n trusted.thing -v x "$mnt/f"
	local names
	names=$(getfattr -d -m - "$mnt/f" | grep -o '^[^=]*' | grep -v '^#' | sort | tr '\n' ' ')
	expect_eq "names listed" "$names" \
		"user.blob user.count user.fresh user.kel.type.blob user.kel.type.count "
	finish_clean

	mount_volume
	expect_eq "type after remount" "$(getfattr --only-values -n user.kel.type.count "$mnt/f")" \
		"4C4F4E47"
	finish_clean
}

# A setxattr that fails keeps the attribute as it was (a value too large for
# a full volume, a type entry of 00000000), and a replace that still matches
# a live query is one change to it, not a removal and a creation.
case_xattr_replace() {
	need_control_tools
	mount_volume
	echo data >"$mnt/f" || fail "cannot create the file"
	echo data >"$mnt/g" || fail "cannot create the file"
	need "write attributes" setfattr -n user.note -v small "$mnt/f"
	"$index_bin" "$mnt" create color string || fail "cannot create an index"
	setfattr -n user.color -v red "$mnt/g" || fail "setfattr failed"

	# The query lists g first; then every change waits for the line it makes
	# (the daemon names an update by looking the entry up when it sends it).
	env --default-signal=INT "$query_bin" --live "$mnt" 'color==red*' >"$scratch/colors" 2>&1 &
	bg_pids+=($!)
	local colors_pid=$!
	wait_lines "$scratch/colors" 1
	setfattr -n user.color -v red "$mnt/f" || fail "setfattr failed"
	wait_lines "$scratch/colors" 2
	setfattr -n user.color -v "red$(printf 'r%.0s' $(seq 1 3000))" "$mnt/f" \
		|| fail "cannot replace by a larger value"
	setfattr -n user.color -v blue "$mnt/f" || fail "setfattr failed"
	wait_lines "$scratch/colors" 3
	setfattr -n user.color -v blue "$mnt/g" || fail "setfattr failed"
	wait_lines "$scratch/colors" 4
	expect_eq "live updates" "$(cat "$scratch/colors")" "$(printf '%s\n' "$mnt/g" \
		"+ $mnt/f" "- $mnt/f" "- $mnt/g")"
	kill -INT "$colors_pid"
	wait "$colors_pid" 2>/dev/null
	bg_pids=()

	# Fill the volume to its last block, with syncs so that freed and
	# preallocated blocks are taken too.
	local round
	for round in 1 2 3; do
		dd if=/dev/zero of="$mnt/filler$round" bs=1M status=none 2>/dev/null
		dd if=/dev/zero of="$mnt/small$round" bs=1k status=none 2>/dev/null
		sync "$mnt"
	done
	expect_eq "free blocks" "$(stat -f -c %f "$mnt")" "0"

	expect_error "No space left on device" \
		setfattr -n user.note -v "$(printf 'n%.0s' $(seq 1 3000))" "$mnt/f"
	expect_eq "value after ENOSPC" "$(getfattr --only-values -n user.note "$mnt/f")" "small"
	expect_error "Invalid argument" setfattr -n user.kel.type.note -v 00000000 "$mnt/f"
	expect_eq "value after a bad type" "$(getfattr --only-values -n user.note "$mnt/f")" "small"
	expect_eq "type after a bad type" \
		"$(getfattr --only-values -n user.kel.type.note "$mnt/f")" "43535452"
	finish_clean

	mount_volume
	expect_eq "value after a remount" "$(getfattr --only-values -n user.note "$mnt/f")" "small"
	finish_clean
}

# Bad requests answer the right errno and the daemon goes on serving.
case_bad_requests() {
	mount_volume
	local name255 name256
	name255=$(printf 'n%.0s' $(seq 1 255))
	name256=${name255}n
	: >"$mnt/$name255" || fail "a 255-byte name is refused"
	expect_error "File name too long" touch "$mnt/$name256"
	expect_error "File name too long" mkdir "$mnt/$name256"
	expect_error "File name too long" ln -s x "$mnt/$name256"
	expect_error "File name too long" mv "$mnt/$name255" "$mnt/$name256"
	expect_error "No such file or directory" rm "$mnt/absent"
	expect_error "No such file or directory" stat "$mnt/absent"
	mkdir "$mnt/dir" || fail "mkdir failed"
	expect_error "File exists" mkdir "$mnt/dir"
	expect_error "Is a directory" rm "$mnt/dir"
	expect_error "Not a directory" ls "$mnt/$name255/x"
	expect_error "Not a directory" rmdir "$mnt/$name255"
	expect_eq "still serving" "$(ls "$mnt" | wc -l)" "2"

	# A full volume: the write fails with ENOSPC, removing the file frees
	# the space again, and the volume goes on working.
	expect_error "No space left on device" dd if=/dev/zero of="$mnt/filler" bs=1M count=64 \
		status=none
	rm "$mnt/filler" || fail "cannot remove the filler"
	dd if=/dev/zero of="$mnt/after" bs=1M count=8 status=none || fail "no space after removal"
	expect_eq "size after refill" "$(stat -c %s "$mnt/after")" "8388608"
	finish_clean
}

# -o ro: reading works, every change is refused, the image is untouched.
case_read_only() {
	mount_volume
	echo kept >"$mnt/f" || fail "cannot create the file"
	setfattr -n user.a -v b "$mnt/f" || fail "cannot write an attribute"
	finish_clean
	local before
	before=$(md5sum <"$image")

	mount_volume -o ro
	expect_eq "read" "$(cat "$mnt/f")" "kept"
	expect_eq "attribute read" "$(getfattr --only-values -n user.a "$mnt/f")" "b"
	expect_error "Read-only file system" touch "$mnt/new"
	expect_error "Read-only file system" sh -c "echo x >> '$mnt/f'"
	expect_error "Read-only file system" mkdir "$mnt/d"
	expect_error "Read-only file system" rm "$mnt/f"
	expect_error "Read-only file system" setfattr -n user.a -v c "$mnt/f"
	unmount_volume
	expect_eq "image unchanged" "$(md5sum <"$image")" "$before"
}

# SIGTERM and SIGINT end the daemon with the volume written back.
case_signals() {
	local signal
	for signal in TERM INT; do
		mount_volume
		head -c 200000 /dev/urandom >"$host/data-$signal"
		cp "$host/data-$signal" "$mnt/data-$signal" || fail "cannot copy in"
		mkdir "$mnt/dir-$signal" || fail "mkdir failed"
		# A file still open when the signal comes is closed by the daemon.
		exec 9<"$mnt/data-$signal"
		kill -"$signal" "$daemon_pid"
		wait_daemon 0
		exec 9<&-
		image_is_clean || fail "the image is not clean after SIG$signal"
	done
	mount_volume
	for signal in TERM INT; do
		cmp "$host/data-$signal" "$mnt/data-$signal" || fail "data-$signal differs after remount"
		[ -d "$mnt/dir-$signal" ] || fail "dir-$signal is missing after remount"
	done
	finish_clean
}

# Several writers at once on the multi-threaded daemon.
case_concurrent_writers() {
	mount_volume
	mkdir "$mnt/w" || fail "mkdir failed"
	expect_eq "writers" "$(probe writers 8 "$mnt/w" 1000000)" "ok"
	expect_eq "files" "$(ls "$mnt/w" | wc -l)" "8"
	finish_clean
	mount_volume
	expect_eq "sizes after remount" "$(stat -c %s "$mnt"/w/* | sort -u)" "1000000"
	finish_clean
}

# -o allow_other: another user reaches the volume, the Linux kernel checks
# the mode bits (default_permissions), and what that user makes is theirs.
# Without the option only the daemon's user gets in.
case_allow_other() {
	command -v setpriv >/dev/null || skip "setpriv is not installed"
	local as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
	# The scratch directory is private; the other user must reach the mount.
	chmod 755 "$scratch"
	mount_volume
	echo private >"$mnt/f" || fail "cannot create the file"
	expect_error "Permission denied" "${as_nobody[@]}" stat "$mnt/f"
	unmount_volume

	mount_volume -o allow_other
	expect_eq "another user reads" "$("${as_nobody[@]}" cat "$mnt/f")" "private"
	expect_error "Permission denied" "${as_nobody[@]}" sh -c "echo x >> '$mnt/f'"
	chmod 600 "$mnt/f" || fail "chmod failed"
	expect_error "Permission denied" "${as_nobody[@]}" cat "$mnt/f"
	mkdir -m 777 "$mnt/open" || fail "mkdir failed"
	"${as_nobody[@]}" sh -c "echo mine > '$mnt/open/theirs'" || fail "the other user cannot create"
	"${as_nobody[@]}" mkdir "$mnt/open/their-dir" || fail "the other user cannot mkdir"
	expect_eq "owner of their file" "$(stat -c %u:%g "$mnt/open/theirs")" "65534:65534"
	expect_eq "owner of their directory" "$(stat -c %u:%g "$mnt/open/their-dir")" "65534:65534"

	# A write or a truncation by a user who may not keep them drops the
	# set-user-ID and set-group-ID bits (the kernel sends the mode change);
	# the volume keeps the dropped mode.
	local setid=$mnt/open/setid
	echo x >"$setid" && chmod 06777 "$setid" || fail "cannot make the set-ID file"
	"${as_nobody[@]}" sh -c "echo more >> '$setid'" || fail "the other user cannot write"
	expect_eq "mode after another user's write" "$(stat -c %a "$setid")" "777"
	chmod 06777 "$setid" || fail "chmod failed"
	"${as_nobody[@]}" truncate -s 1 "$setid" || fail "the other user cannot truncate"
	expect_eq "mode after another user's truncation" "$(stat -c %a "$setid")" "777"
	unmount_volume
	mount_volume -o allow_other
	expect_eq "mode on the volume" "$(stat -c %a "$setid")" "777"
	finish_clean
}

# #pragma mark - queries and indices

need_control_tools() {
	[ -x "$query_bin" ] || skip "kelfs-query is not built"
	[ -x "$index_bin" ] || skip "kelfs-index is not built"
}

# The sorted output of a one-shot query.
query_sorted() {
	"$query_bin" "$@" | sort
}

# One-shot queries by name, size and an indexed attribute give exactly the
# matching paths (nested directories too); indices are listed, created,
# described and removed; bad queries and bad index requests are refused
# with their reason, and the daemon keeps serving.
case_queries() {
	need_control_tools
	mount_volume
	mkdir -p "$mnt/src/deep/er" "$mnt/docs" || fail "mkdir failed"
	echo a >"$mnt/src/main.c"
	echo bb >"$mnt/src/deep/er/util.c"
	echo text >"$mnt/docs/readme.txt"
	head -c 100000 /dev/zero >"$mnt/docs/big.bin"
	touch "$mnt/src/empty.c"

	expect_eq "query by name" "$(query_sorted "$mnt" 'name==*.c')" \
		"$(printf '%s\n' "$mnt/src/deep/er/util.c" "$mnt/src/empty.c" "$mnt/src/main.c")"
	expect_eq "query by size" "$(query_sorted "$mnt" 'size>50000')" "$mnt/docs/big.bin"
	expect_eq "query by name and size" "$(query_sorted "$mnt" '(name==*.c)&&(size>1)')" \
		"$(printf '%s\n' "$mnt/src/deep/er/util.c" "$mnt/src/main.c")"
	expect_eq "no match" "$("$query_bin" "$mnt" 'name==nothing*')" ""
	# The mount point named with a trailing slash and through a link.
	ln -s "$mnt" "$scratch/link"
	expect_eq "through a link" "$("$query_bin" "$scratch/link/" 'size>50000')" \
		"$scratch/link/docs/big.bin"
	# Paths start from the directory given, also below the mount point.
	expect_eq "from a subdirectory" "$("$query_bin" "$mnt/docs" 'size>50000')" \
		"$mnt/docs/big.bin"
	expect_eq "from a subdirectory, an entry elsewhere" \
		"$("$query_bin" "$mnt/docs/" 'name==main.c')" "$mnt/docs/../src/main.c"
	[ -e "$("$query_bin" "$mnt/src/deep/er" 'name==main.c')" ] || fail "a printed path does not exist"
	expect_eq "paths ended by NUL" "$("$query_bin" -0 "$mnt" 'name==*.c' | tr '\0\n' '\n#' | sort)" \
		"$(printf '%s\n' "$mnt/src/deep/er/util.c" "$mnt/src/empty.c" "$mnt/src/main.c")"

	expect_eq "built-in indices" "$("$index_bin" "$mnt" list | sort | tr '\n' ' ')" \
		"last_modified name size "
	"$index_bin" "$mnt" create color string || fail "cannot create an index"
	"$index_bin" "$mnt" create rating int32 || fail "cannot create an int32 index"
	expect_eq "indices after create" "$("$index_bin" "$mnt" list | sort | tr '\n' ' ')" \
		"color last_modified name rating size "
	expect_eq "index type" "$("$index_bin" "$mnt" stat rating | awk '$1 == "type" { print $2 }')" \
		"int32"
	expect_error "already exists" "$index_bin" "$mnt" create color string
	expect_error "unknown type" "$index_bin" "$mnt" create shade colour
	expect_error "No such file" "$index_bin" "$mnt" stat missing
	expect_error "Operation not allowed" "$index_bin" "$mnt" remove name
	expect_eq "name queries after a refused removal" "$("$query_bin" "$mnt" 'name==readme.txt')" \
		"$mnt/docs/readme.txt"
	# An index made after the values holds them.
	setfattr -n user.shade -v dark "$mnt/docs/readme.txt" || fail "setfattr failed"
	"$index_bin" "$mnt" create shade string || fail "cannot create an index over values"
	expect_eq "an index made after its values" "$("$query_bin" "$mnt" 'shade==dark')" \
		"$mnt/docs/readme.txt"

	setfattr -n user.color -v red "$mnt/src/main.c" || fail "setfattr failed"
	setfattr -n user.color -v blue "$mnt/docs/readme.txt" || fail "setfattr failed"
	setfattr -n user.color -v red "$mnt/src/deep/er/util.c" || fail "setfattr failed"
	# An int32 value: four bytes with the type given.
	setfattr -n user.kel.type.rating -v 4c4f4e47 "$mnt/docs/big.bin" || fail "type failed"
	setfattr -n user.rating -v 0x05000000 "$mnt/docs/big.bin" || fail "int32 value failed"
	expect_eq "query by attribute" "$(query_sorted "$mnt" 'color==red')" \
		"$(printf '%s\n' "$mnt/src/deep/er/util.c" "$mnt/src/main.c")"
	expect_eq "query by int32 attribute" "$("$query_bin" "$mnt" 'rating>=5')" "$mnt/docs/big.bin"
	expect_eq "query by int32 attribute, no match" "$("$query_bin" "$mnt" 'rating>5')" ""
	expect_eq "renamed directory" "$(mv "$mnt/src" "$mnt/code" && query_sorted "$mnt" 'color==red')" \
		"$(printf '%s\n' "$mnt/code/deep/er/util.c" "$mnt/code/main.c")"

	expect_error "Invalid argument" "$query_bin" "$mnt" 'bad(('
	expect_error "usage" "$query_bin" "$mnt"
	"$index_bin" "$mnt" remove color || fail "cannot remove an index"
	expect_eq "indices after remove" "$("$index_bin" "$mnt" list | sort | tr '\n' ' ')" \
		"last_modified name rating shade size "
	expect_error "No such file" "$index_bin" "$mnt" remove color
	expect_error "no kelfs-fuse daemon" "$query_bin" "$scratch" 'name==x'
	# Still serving.
	expect_eq "after refusals" "$(cat "$mnt/docs/readme.txt")" "text"
	finish_clean

	# Indices and attributes survive a remount; a read-only mount answers
	# queries and refuses index changes.
	mount_volume -o ro
	expect_eq "index after remount" "$("$index_bin" "$mnt" stat rating | awk '$1 == "type" { print $2 }')" \
		"int32"
	expect_eq "query after remount" "$("$query_bin" "$mnt" 'rating==5')" "$mnt/docs/big.bin"
	expect_error "Read-only" "$index_bin" "$mnt" create other string
	unmount_volume
	"$fsck_bin" -n "$image" >"$scratch/fsck.log" 2>&1 || fail "kelfsck: $(cat "$scratch/fsck.log")"
}

# A sqlite3 session in WAL mode removes its log files while they are open:
# they must not come back into the indices at their close.
case_sqlite_wal() {
	command -v sqlite3 >/dev/null || skip "sqlite3 is not installed"
	need_control_tools
	mount_volume
	sqlite3 "$mnt/db" 'PRAGMA journal_mode=WAL; CREATE TABLE t(x);
		INSERT INTO t VALUES (1), (2); SELECT count(*) FROM t;' >/dev/null || fail "sqlite3 failed"
	expect_eq "files left" "$(ls "$mnt")" "db"
	expect_eq "files by size" "$("$query_bin" "$mnt" 'size>=0')" "$mnt/db"
	expect_eq "files by time" "$("$query_bin" "$mnt" 'last_modified>0')" "$mnt/db"
	finish_clean
	"$fsck_bin" -n "$image" >"$scratch/fsck.log" 2>&1 || fail "kelfsck: $(cat "$scratch/fsck.log")"
}

# Waits until the file has `count` lines.
wait_lines() {
	local file=$1 count=$2 step
	for ((step = 0; step < kWaitSteps; step++)); do
		[ "$(wc -l <"$file")" -ge "$count" ] && return 0
		sleep 0.05
	done
	fail "$file has $(wc -l <"$file") lines, expected $count: $(cat "$file")"
}

# Live queries print the current matches, then a line for each entry that
# starts ("+") or stops ("-") matching: creation, rename out, removal, a size
# that grows past the bound, an attribute that is set, changed or removed; an
# entry that stops matching is reported under the path it was reported with.
case_live_queries() {
	need_control_tools
	mount_volume
	mkdir -p "$mnt/d" || fail "mkdir failed"
	echo x >"$mnt/d/old.log"
	"$index_bin" "$mnt" create color string || fail "cannot create an index"

	env --default-signal=INT "$query_bin" --live "$mnt" 'name==*.log' >"$scratch/names" 2>&1 &
	bg_pids+=($!)
	local names_pid=$!
	env --default-signal=INT "$query_bin" --live "$mnt" 'size>=10000' >"$scratch/sizes" 2>&1 &
	bg_pids+=($!)
	local sizes_pid=$!
	env --default-signal=INT "$query_bin" --live "$mnt" 'color==blue' >"$scratch/colors" 2>&1 &
	bg_pids+=($!)
	local colors_pid=$!
	wait_lines "$scratch/names" 1

	# Each change waits for its line: the daemon names an update by looking
	# the entry up when it sends it, so a change that follows too closely
	# could rename the entry first (a limit documented in ControlServer.h).
	echo a >"$mnt/d/one.log"
	wait_lines "$scratch/names" 2
	echo b >"$mnt/two.log"
	wait_lines "$scratch/names" 3
	mv "$mnt/two.log" "$mnt/two.txt"
	wait_lines "$scratch/names" 4
	rm "$mnt/d/one.log"
	wait_lines "$scratch/names" 5
	mv "$mnt/d/old.log" "$mnt/d/new.txt"
	wait_lines "$scratch/names" 6
	expect_eq "live names" "$(cat "$scratch/names")" "$(printf '%s\n' "$mnt/d/old.log" \
		"+ $mnt/d/one.log" "+ $mnt/two.log" "- $mnt/two.log" "- $mnt/d/one.log" \
		"- $mnt/d/old.log")"

	head -c 20000 /dev/urandom >"$mnt/grows"
	wait_lines "$scratch/sizes" 1
	expect_eq "live sizes" "$(cat "$scratch/sizes")" "+ $mnt/grows"

	# An update for an attribute carries its value, not the entry's name: an
	# entry named like the value must not be taken for the node.
	echo z >"$mnt/blue"
	setfattr -n user.color -v blue "$mnt/two.txt" || fail "setfattr failed"
	wait_lines "$scratch/colors" 1
	setfattr -n user.color -v red "$mnt/two.txt" || fail "setfattr failed"
	wait_lines "$scratch/colors" 2
	setfattr -n user.color -v blue "$mnt/two.txt" || fail "setfattr failed"
	wait_lines "$scratch/colors" 3
	setfattr -x user.color "$mnt/two.txt" || fail "setfattr -x failed"
	wait_lines "$scratch/colors" 4
	expect_eq "live attribute" "$(cat "$scratch/colors")" "$(printf '%s\n' "+ $mnt/two.txt" \
		"- $mnt/two.txt" "+ $mnt/two.txt" "- $mnt/two.txt")"

	# An interrupted tool ends its query; the daemon serves on and unmounts.
	kill -INT "$names_pid" "$sizes_pid" "$colors_pid"
	wait "$names_pid" "$sizes_pid" "$colors_pid" 2>/dev/null
	bg_pids=()
	echo c >"$mnt/three.log"
	expect_eq "one-shot after live" "$("$query_bin" "$mnt" 'name==three.log')" "$mnt/three.log"

	# A live query still open when the volume is unmounted is ended.
	env --default-signal=INT "$query_bin" --live "$mnt" 'name==*' >"$scratch/open" 2>&1 &
	bg_pids+=($!)
	local open_pid=$!
	wait_lines "$scratch/open" 1
	finish_clean
	wait "$open_pid"
	expect_eq "status of a live query whose daemon ended" "$?" "1"
	bg_pids=()
}

# Only users who may read the volume may ask: without allow_other nobody
# but root and the daemon's user; with it, users the root directory's mode
# lets read; index changes stay with root.
case_control_access() {
	need_control_tools
	command -v setpriv >/dev/null || skip "setpriv is not installed"
	local as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
	chmod 755 "$scratch"
	mount_volume
	echo x >"$mnt/f.txt"
	expect_error "Permission denied" "${as_nobody[@]}" "$query_bin" "$mnt" 'name==*.txt'
	unmount_volume

	mount_volume -o allow_other
	expect_eq "another user queries" "$("${as_nobody[@]}" "$query_bin" "$mnt" 'name==*.txt')" \
		"$mnt/f.txt"
	expect_eq "another user lists indices" \
		"$("${as_nobody[@]}" "$index_bin" "$mnt" list | sort | tr '\n' ' ')" \
		"last_modified name size "
	expect_error "Operation not allowed\|not allowed" "${as_nobody[@]}" "$index_bin" "$mnt" \
		create color string
	chmod 700 "$mnt" || fail "chmod of the root failed"
	expect_error "Permission denied" "${as_nobody[@]}" "$query_bin" "$mnt" 'name==*.txt'
	expect_error "Permission denied" "${as_nobody[@]}" "$index_bin" "$mnt" list
	chmod 751 "$mnt"
	chgrp 65534 "$mnt" || fail "chgrp of the root failed"
	chmod 741 "$mnt"
	expect_eq "group read" "$("${as_nobody[@]}" "$query_bin" "$mnt" 'name==*.txt')" "$mnt/f.txt"
	chmod 755 "$mnt"
	finish_clean
}

# #pragma mark - mount conventions

# mount -t fuse.kelfs and an fstab line (a private fstab, mount -T) with
# options, through the helper mount.fuse.kelfs; umount ends the daemon
# cleanly.  mount(8) runs helpers from /sbin with a PATH of its own, so the
# built helper is linked there for the case when none is installed.
case_mount_helper() {
	command -v mount >/dev/null || skip "mount is not installed"
	[ -x "$helper_bin" ] || skip "mount.fuse.kelfs is not built"
	local installed=/sbin/mount.fuse.kelfs
	if [ ! -e "$installed" ]; then
		ln -s "$helper_bin" "$installed" || skip "cannot install $installed"
		helper_link=$installed
	fi
	mount -t fuse.kelfs "$image" "$mnt" >"$scratch/mount.log" 2>&1 \
		|| fail "mount -t fuse.kelfs failed: $(cat "$scratch/mount.log")"
	mountpoint -q "$mnt" || fail "nothing is mounted"
	expect_eq "type" "$(awk -v m="$mnt" '$2 == m { print $3 }' /proc/mounts)" "fuse.kelfs"
	echo kept >"$mnt/f" || fail "cannot write"
	umount "$mnt" || fail "umount failed"
	wait_unmounted_clean

	printf '%s %s fuse.kelfs defaults,noauto,ro,allow_other 0 0\n' "$image" "$mnt" \
		>"$scratch/fstab"
	mount -T "$scratch/fstab" "$mnt" >"$scratch/mount.log" 2>&1 \
		|| fail "mount from an fstab line failed: $(cat "$scratch/mount.log")"
	expect_eq "read" "$(cat "$mnt/f")" "kept"
	expect_error "Read-only file system" touch "$mnt/new"
	grep -q "^[^ ]* $mnt fuse.kelfs ro,.*allow_other" /proc/mounts \
		|| fail "options not applied: $(grep " $mnt " /proc/mounts)"
	umount "$mnt" || fail "umount failed"
	wait_unmounted_clean
}

# The background daemon of a helper mount ends by itself after umount.
wait_unmounted_clean() {
	local step
	for ((step = 0; step < kWaitSteps; step++)); do
		image_is_clean && ! pgrep -f -- "kelfs-fuse $image" >/dev/null && return 0
		sleep 0.05
	done
	fail "the image is not clean after umount"
}

# #pragma mark - crashes and real workloads

# SIGKILL while writers run: the image, marked dirty while it is served,
# mounts again, the daemon replays and repairs it before serving (and says
# so), it holds every file that was fsync'ed before the kill, and it checks
# clean.  A clean mount after that is not repaired again.
case_killed() {
	[ -x "$fsck_bin" ] || skip "kelfsck is not built"
	local repairing="was not cleanly unmounted: checking and repairing it"
	mount_volume
	image_is_clean && fail "the image reads clean while it is served"
	mkdir -p "$mnt/synced" "$mnt/busy" || fail "mkdir failed"
	local i
	for ((i = 0; i < 20; i++)); do
		head -c $((1000 + i * 5000)) /dev/urandom >"$host/synced-$i"
		dd if="$host/synced-$i" of="$mnt/synced/$i" bs=64k conv=fsync status=none \
			|| fail "synced write $i failed"
	done
	mkdir "$mnt/synced/dir" && sync -f "$mnt/synced/dir" 2>/dev/null
	# Writers that never sync, killed in the middle of their work.
	for ((i = 0; i < 4; i++)); do
		(
			n=0
			while :; do
				head -c 70000 /dev/urandom >"$mnt/busy/w$i-$n" 2>/dev/null || exit 0
				rm -f "$mnt/busy/w$i-$((n - 3))" 2>/dev/null
				n=$((n + 1))
			done
		) &
		bg_pids+=($!)
	done
	sleep 1
	kill -KILL "$daemon_pid"
	wait "$daemon_pid" 2>/dev/null
	daemon_pid=
	for i in "${bg_pids[@]}"; do
		wait "$i" 2>/dev/null
	done
	bg_pids=()
	fusermount3 -uz "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
	mountpoint -q "$mnt" && fail "the dead mount is still there"

	local before
	before=$(wc -l <"$scratch/daemon.log")
	mount_volume
	tail -n +$((before + 1)) "$scratch/daemon.log" >"$scratch/recovery.log"
	grep -q "$repairing" "$scratch/recovery.log" || fail "the daemon did not repair the volume"
	grep -q "nodes checked" "$scratch/recovery.log" \
		|| fail "the daemon's repair did not end: $(grep kelfs-fuse "$scratch/recovery.log")"
	for ((i = 0; i < 20; i++)); do
		cmp "$host/synced-$i" "$mnt/synced/$i" || fail "synced file $i differs after the kill"
	done
	ls "$mnt/busy" >/dev/null || fail "cannot list the writers' directory"
	echo after >"$mnt/after" || fail "cannot write after the replay"
	finish_clean
	before=$(wc -l <"$scratch/daemon.log")
	mount_volume
	tail -n +$((before + 1)) "$scratch/daemon.log" | grep -q "$repairing" \
		&& fail "a cleanly unmounted volume was repaired again"
	finish_clean
	"$fsck_bin" -n "$image" >"$scratch/fsck.log" 2>&1 \
		|| fail "kelfsck -n: $(cat "$scratch/fsck.log")"
	grep -q "clean" "$scratch/fsck.log" || fail "kelfsck says: $(cat "$scratch/fsck.log")"
}

# Linux never passes sync(2) to the daemon, so the daemon commits on a timer
# (-o commit=SECONDS): files that nobody fsynced survive a SIGKILL once an
# interval has passed; the next mount finds nothing to repair.  Bad
# intervals are usage errors.
case_commit_interval() {
	[ -x "$fsck_bin" ] || skip "kelfsck is not built"
	local bad
	for bad in x -1 1.5 86401 ""; do
		"$daemon_bin" "$image" "$mnt" -f -o "commit=$bad" >"$scratch/out" 2>&1
		expect_eq "status for commit=$bad" "$?" "2"
		grep -q "not a number of seconds" "$scratch/out" || fail "commit=$bad: $(cat "$scratch/out")"
	done
	mountpoint -q "$mnt" && fail "a bad interval mounted the volume"

	mount_volume -o commit=1
	mkdir -p "$mnt/dir/sub" || fail "mkdir failed"
	local i
	for ((i = 0; i < 12; i++)); do
		head -c $((i * 9000 + 1)) /dev/urandom >"$host/f$i"
		cp "$host/f$i" "$mnt/dir/f$i" || fail "cannot copy f$i in"
	done
	echo old >"$mnt/dir/sub/target" && echo new >"$mnt/dir/sub/source" \
		&& mv "$mnt/dir/sub/source" "$mnt/dir/sub/target" || fail "cannot rename over a file"
	rm "$mnt/dir/f0" || fail "cannot remove f0"
	setfattr -n user.note -v committed "$mnt/dir/f1" 2>/dev/null
	# Three intervals: the commit after the last change has run.
	sleep 3
	kill -KILL "$daemon_pid"
	wait "$daemon_pid" 2>/dev/null
	daemon_pid=
	fusermount3 -uz "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
	mountpoint -q "$mnt" && fail "the dead mount is still there"

	local before
	before=$(wc -l <"$scratch/daemon.log")
	mount_volume
	tail -n +$((before + 1)) "$scratch/daemon.log" >"$scratch/recovery.log"
	grep -q "nothing to repair" "$scratch/recovery.log" \
		|| fail "the volume needed a repair: $(grep kelfs-fuse "$scratch/recovery.log")"
	[ -e "$mnt/dir/f0" ] && fail "the removed f0 is back"
	for ((i = 1; i < 12; i++)); do
		cmp "$host/f$i" "$mnt/dir/f$i" || fail "f$i differs after the kill"
	done
	expect_eq "renamed file" "$(cat "$mnt/dir/sub/target")" "new"
	expect_eq "listing of sub" "$(ls "$mnt/dir/sub")" "target"
	if command -v getfattr >/dev/null; then
		expect_eq "attribute" "$(getfattr --absolute-names --only-values -n user.note "$mnt/dir/f1" 2>&1)" \
			"committed"
	fi
	finish_clean
	"$fsck_bin" -n "$image" >"$scratch/fsck.log" 2>&1 \
		|| fail "kelfsck -n: $(cat "$scratch/fsck.log")"
}

# One writer per image: a second daemon, kel_shell's volume or kelfsck -y on
# an image a daemon serves are refused with the reason, and mkkelfs -f
# leaves it alone; the first daemon serves on unharmed.
case_one_writer() {
	[ -x "$fsck_bin" ] || skip "kelfsck is not built"
	mount_volume
	echo first >"$mnt/f" || fail "cannot write"
	mkdir -p "$scratch/mnt2"
	"$daemon_bin" "$image" "$scratch/mnt2" -f >"$scratch/out" 2>&1
	expect_eq "status of a second daemon" "$?" "1"
	grep -q "kelfs-fuse: $image is in use by another program" "$scratch/out" \
		|| fail "the second daemon does not say why: $(cat "$scratch/out")"
	mountpoint -q "$scratch/mnt2" && fail "the second daemon mounted"
	"$fsck_bin" -y "$image" >"$scratch/out" 2>&1
	expect_eq "status of kelfsck -y" "$?" "8"
	grep -q "is in use by another program" "$scratch/out" \
		|| fail "kelfsck -y does not say why: $(cat "$scratch/out")"
	"$mkkelfs_bin" -f "$image" >"$scratch/out" 2>&1
	expect_eq "status of mkkelfs -f" "$?" "1"
	grep -q "is in use by another program" "$scratch/out" \
		|| fail "mkkelfs does not say why: $(cat "$scratch/out")"
	echo second >>"$mnt/f" || fail "cannot write after the refusals"
	unmount_volume
	image_is_clean || fail "the image is not clean after the unmount"
	mount_volume
	expect_eq "contents" "$(cat "$mnt/f")" "$(printf 'first\nsecond')"
	finish_clean
}

# A short fio job with verification: random writes by two jobs, each block
# checked with crc32c when read back.
case_fio() {
	command -v fio >/dev/null || skip "fio is not installed (package fio)"
	mount_volume
	fio --name=verify --directory="$mnt" --rw=randwrite --bs=4k --size=4m --numjobs=2 \
		--ioengine=psync --fallocate=none --verify=crc32c --do_verify=1 --verify_fatal=1 \
		--output="$scratch/fio.log" >/dev/null 2>&1 \
		|| fail "fio failed: $(tail -n 20 "$scratch/fio.log")"
	grep -q "err= 0" "$scratch/fio.log" || fail "fio reports errors: $(cat "$scratch/fio.log")"
	# Both files are all there (the verification read every block).
	expect_eq "job files" "$(stat -c %s "$mnt"/verify.* | sort -u)" "4194304"
	finish_clean
}

# A directory removed while it is a working directory stays that directory
# for the Linux kernel, which still uses its inode number: new directories
# made afterwards, which the volume would put in its freed inode block, never
# show through it (their attributes and extended attribute differ).
case_removed_nodes() {
	# Short cache times, so that the stat below is the daemon's answer.
	mount_volume -o attr_timeout=1,entry_timeout=1
	mkdir "$mnt/gone" || fail "mkdir failed"
	need "write attributes" setfattr -n user.tag -v gone "$mnt/gone"
	local -r before=$(stat -c '%i %a' "$mnt/gone")
	local i
	(
		cd "$mnt/gone" || exit 1
		rmdir "$mnt/gone" || exit 1
		for ((i = 0; i < 50; i++)); do
			mkdir -m 0700 "$mnt/n$i" && setfattr -n user.tag -v "n$i" "$mnt/n$i" || exit 1
		done
		# Past the kernel's attribute cache: the daemon answers.
		sleep 1.2
		echo "$(stat -c '%i %a' .) $(getfattr --only-values -n user.tag . 2>&1)"
	) >"$scratch/gone.log" 2>&1 || fail "the removal or the new directories failed: $(cat "$scratch/gone.log")"
	expect_eq "the removed working directory" "$(cat "$scratch/gone.log")" "$before gone"
	expect_eq "new directories" "$(ls "$mnt" | grep -c '^n')" "50"
	finish_clean
}

# The Linux kernel's caches in front of the volume, with the writeback cache
# and without (the default): each check of cached_io.py (appends from two
# descriptors, truncations of dirty pages, sizes seen during writes, partial
# pages written through a write-only descriptor, renames and removals of
# files with dirty pages, a changed file opened again, a full volume) passes
# on the mount, and after a remount every file holds what it should and no
# other file is there; a file written through a shared mapping and fsynced
# survives a SIGKILL of the daemon.
case_cached_io() {
	command -v python3 >/dev/null || skip "python3 is not installed"
	local mode file
	for mode in writeback_cache ""; do
		local dir=$mnt/${mode:-default}
		local expected=$host/expected-${mode:-default}
		mkdir -p "$expected"
		mount_volume ${mode:+-o "$mode"}
		mkdir "$dir" || fail "mkdir failed"
		python3 "$here/cached_io.py" checks "$dir" "$expected" >"$scratch/checks.log" 2>&1 \
			|| fail "${mode:-default}: $(cat "$scratch/checks.log")"
		unmount_volume
		image_is_clean || fail "${mode:-default}: the image is not clean after the unmount"

		mount_volume ${mode:+-o "$mode"}
		expect_eq "${mode:-default}: files after the remount" "$(ls "$dir")" "$(ls "$expected")"
		for file in $(ls "$expected"); do
			cmp "$expected/$file" "$dir/$file" \
				|| fail "${mode:-default}: $file differs after the remount"
		done
		python3 "$here/cached_io.py" mmap-sync "$dir/mapped" "$host/mapped" \
			>"$scratch/checks.log" 2>&1 || fail "${mode:-default}: $(cat "$scratch/checks.log")"
		kill -KILL "$daemon_pid"
		wait "$daemon_pid" 2>/dev/null
		daemon_pid=
		fusermount3 -uz "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
		mountpoint -q "$mnt" && fail "the dead mount is still there"

		mount_volume ${mode:+-o "$mode"}
		cmp "$host/mapped" "$dir/mapped" \
			|| fail "${mode:-default}: the mapped and fsynced file differs after SIGKILL"
		finish_clean
	done
}

# The daemon prints no line per call: with -f its output after a mount and
# a little work holds only messages (the mount's), in the background it
# prints nothing at all, and -o trace or -d bring the traces back.  A
# failure of the volume is still reported.
case_quiet() {
	local -r traces='^kel: [A-Za-z_:]+\(\) |^notify_listener: |^send_notification'
	work() {
		mkdir -p "$mnt/d" && echo text >"$mnt/d/f" && cat "$mnt/d/f" >/dev/null \
			&& mv "$mnt/d/f" "$mnt/d/g" && chmod 600 "$mnt/d/g" \
			&& setfattr -n user.a -v 1 "$mnt/d/g" 2>/dev/null
		rm -r "$mnt/d" || fail "the work failed"
	}
	local options
	for options in "" "-o trace" "-d"; do
		: >"$scratch/daemon.log"
		# shellcheck disable=SC2086
		mount_volume $options
		work
		if [ -z "$options" ]; then
			# What the daemon prints reaches its output at once.
			expect_eq "lines of a mount and some work" "$(grep -c . "$scratch/daemon.log")" "1"
			grep -q '^kel: mounted' "$scratch/daemon.log" \
				|| fail "the mount is not reported: $(head -n 3 "$scratch/daemon.log")"
			# More than the volume holds: the failure is reported (and
			# the writer learns of it).
			dd if=/dev/zero of="$mnt/full" bs=1M count=64 status=none 2>/dev/null \
				&& fail "64 MiB fit on a 32 MiB volume"
			grep -q "^kel: .*No space left on device" "$scratch/daemon.log" \
				|| fail "the full volume is not reported: $(tail -n 3 "$scratch/daemon.log")"
			rm "$mnt/full" || fail "cannot remove the file that filled the volume"
		fi
		unmount_volume
		local count
		count=$(grep -cE "$traces" "$scratch/daemon.log")
		if [ -z "$options" ]; then
			expect_eq "trace lines without -o trace" "$count" "0"
		else
			[ "$count" -gt 5 ] || fail "$options: $count trace lines"
		fi
	done

	"$daemon_bin" "$image" "$mnt" >"$scratch/background.log" 2>&1 || fail "no background mount"
	work
	fusermount3 -u "$mnt" || fail "fusermount3 -u failed"
	local step
	for ((step = 0; step < kWaitSteps; step++)); do
		pgrep -f -- "$mnt" >/dev/null || break
		sleep 0.05
	done
	expect_eq "output of the background daemon" \
		"$(grep -vc '^kel: mounted' "$scratch/background.log")" "0"
}

# A vnode table of 512 records (KELFS_FUSE_VNODES) and several times as many
# files, all cached by the Linux kernel: only what is open or in flight holds
# a record, so creating, listing, stating, copying in a host tree with cp -a
# and removing all work, twice over, with no failure and no "OUT OF VNODE"
# from the kernel, and only too many open files get ENFILE; the image checks
# clean afterwards.
case_many_files() {
	[ -x "$fsck_bin" ] || skip "kelfsck is not built"
	local -r files=2000
	local i d round
	for ((d = 0; d < 4; d++)); do
		mkdir -p "$host/tree/d$d/sub"
		for ((i = 0; i < 300; i++)); do
			echo "$d $i" >"$host/tree/d$d/f$i"
		done
		for ((i = 0; i < 60; i++)); do
			echo "sub $i" >"$host/tree/d$d/sub/g$i"
		done
		ln -s f0 "$host/tree/d$d/link"
	done
	local -r treeEntries=$(find "$host/tree" | wc -l)

	KELFS_FUSE_VNODES=512 mount_volume
	for ((round = 0; round < 2; round++)); do
		mkdir "$mnt/flat" || fail "mkdir failed"
		for ((i = 0; i < files; i++)); do
			: >"$mnt/flat/f$i" || fail "round $round: creating file $i failed"
		done
		expect_eq "ls -l lines" "$(ls -l "$mnt/flat" | grep -c '^-')" "$files"
		expect_eq "find entries" "$(find "$mnt/flat" -type f | wc -l)" "$files"
		expect_eq "stat of every file" \
			"$(cd "$mnt/flat" && ls | xargs stat -c '%s %F' | sort | uniq -c | tr -s ' ')" \
			" $files 0 regular empty file"
		# Open files are what holds records: too many at once are refused
		# with ENFILE (after far more than half the table), and closing them
		# makes room again.
		probe open-many "$mnt/flat" 600 >"$scratch/open.log"
		read -r opened why <"$scratch/open.log"
		expect_eq "why opening stopped" "$why" "ENFILE"
		[ "$opened" -ge 400 ] || fail "only $opened files could be open at once"
		expect_eq "open after closing" "$(tail -n 1 "$scratch/open.log")" "again ok"

		cp -a "$host/tree" "$mnt/copy" || fail "round $round: cp -a failed"
		diff -r "$host/tree" "$mnt/copy" >"$scratch/diff.log" 2>&1 \
			|| fail "round $round: the copy differs: $(head -n 5 "$scratch/diff.log")"
		expect_eq "entries of the copy" "$(find "$mnt/copy" | wc -l)" "$treeEntries"

		rm -r "$mnt/flat" "$mnt/copy" || fail "round $round: removing failed"
		expect_eq "root after removing" "$(ls -A "$mnt")" ""
	done
	grep -q "OUT OF VNODE" "$scratch/daemon.log" && fail "the vnode table ran out"
	finish_clean
	"$fsck_bin" -n "$image" >"$scratch/fsck.log" 2>&1 \
		|| fail "kelfsck -n: $(grep -v '^kel:' "$scratch/fsck.log" | tail -n 5)"
	grep -q "clean" "$scratch/fsck.log" || fail "kelfsck says: $(tail -n 3 "$scratch/fsck.log")"
}

# FIFOs, sockets and device nodes are made, keep their type and device
# number across a remount, work as what they are (a FIFO carries data
# between two programs, the data never touching the volume), travel through
# tar, and go away; the offline checker finds the volume clean.
case_special_files() {
	command -v python3 >/dev/null || skip "python3 is not installed"
	mount_volume
	mkfifo -m 0640 "$mnt/fifo" || fail "mkfifo failed"
	mknod -m 0600 "$mnt/char" c 4 5 || fail "mknod c failed"
	mknod -m 0600 "$mnt/block" b 259 65538 || fail "mknod b failed"
	python3 -c "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" \
		"$mnt/socket" || fail "binding a socket failed"
	local listing='fifo fifo 640 0:0
char character special file 600 4:5
block block special file 600 259:65538
socket socket 755 0:0'
	local stat_format='%n %F %a %Hr:%Lr'
	expect_eq "types and devices" "$(cd "$mnt" && stat -c "$stat_format" fifo char block socket \
		| sed 's/ 7[0-9][0-9] / 755 /')" "$listing"
	expect_eq "the device number is no attribute" "$(getfattr -d -m - "$mnt/char" 2>&1)" ""

	# Data through the FIFO, from one program to another.
	(echo "through the pipe" >"$mnt/fifo") &
	local writer=$!
	expect_eq "read from the FIFO" "$(timeout 10 cat "$mnt/fifo")" "through the pipe"
	wait "$writer"
	expect_eq "the FIFO holds nothing" "$(stat -c %s "$mnt/fifo")" "0"

	mkdir "$mnt/tree" && mkfifo "$mnt/tree/p" && mknod "$mnt/tree/c" c 1 3 \
		|| fail "cannot fill the tree"
	tar -C "$mnt" -cf "$host/tree.tar" tree || fail "tar c failed"
	mkdir "$mnt/copy" && tar -C "$mnt/copy" -xf "$host/tree.tar" || fail "tar x failed"
	expect_eq "unpacked" "$(stat -c '%F %t:%T' "$mnt/copy/tree/p" "$mnt/copy/tree/c")" \
		"fifo 0:0
character special file 1:3"
	finish_clean

	mount_volume
	expect_eq "after a remount" "$(cd "$mnt" && stat -c "$stat_format" fifo char block socket \
		| sed 's/ 7[0-9][0-9] / 755 /')" "$listing"
	rm "$mnt/fifo" "$mnt/char" "$mnt/block" "$mnt/socket" || fail "rm failed"
	rm -r "$mnt/tree" "$mnt/copy" || fail "rm -r failed"
	expect_eq "all gone" "$(ls -A "$mnt")" ""
	finish_clean
	if [ -x "$fsck_bin" ]; then
		"$fsck_bin" -n "$image" >"$scratch/fsck.log" 2>&1 \
			|| fail "kelfsck -n: $(cat "$scratch/fsck.log")"
	fi
}

# Times and space as programs read them: a directory's time moves with its
# entries, a truncating open moves a file's; du counts what is allocated
# and df agrees with it; an empty directory is small.
case_times_and_space() {
	mount_volume
	mkdir "$mnt/d" || fail "mkdir failed"
	local old=200001010000
	local stamp
	for step in create mkdir rename unlink rmdir; do
		touch -t "$old" "$mnt/d"
		stamp=$(stat -c %Y "$mnt/d")
		case $step in
			create) echo x >"$mnt/d/f" ;;
			mkdir) mkdir "$mnt/d/sub" ;;
			rename) mv "$mnt/d/f" "$mnt/d/g" ;;
			unlink) rm "$mnt/d/g" ;;
			rmdir) rmdir "$mnt/d/sub" ;;
		esac
		[ "$(stat -c %Y "$mnt/d")" -gt "$stamp" ] || fail "$step did not move the directory's time"
	done
	echo "some text" >"$mnt/t"
	touch -t "$old" "$mnt/t"
	stamp=$(stat -c %Y "$mnt/t")
	: >"$mnt/t"
	[ "$(stat -c %Y "$mnt/t")" -gt "$stamp" ] || fail "a truncating open kept the file's time"

	local used_before used_after
	used_before=$(df -k --output=used "$mnt" | tail -n 1)
	head -c 3000000 /dev/zero >"$mnt/big" || fail "cannot write"
	local du_k
	du_k=$(du -k "$mnt/big" | cut -f 1)
	[ "$du_k" -ge 2930 ] && [ "$du_k" -le 2960 ] || fail "du reports $du_k KiB for 3000000 bytes"
	used_after=$(df -k --output=used "$mnt" | tail -n 1)
	local grown=$((used_after - used_before))
	# The indices' trees grow or give back a preallocation beside the file.
	[ "$grown" -ge $((du_k - 200)) ] && [ "$grown" -le $((du_k + 200)) ] \
		|| fail "df grew by $grown KiB for a file du counts as $du_k KiB"
	mkdir "$mnt/empty" || fail "mkdir failed"
	expect_eq "an empty directory's space" "$(du -k "$mnt/empty" | cut -f 1)" "4"
	# The root mkkelfs made is as small (st_blocks counts 512-byte units).
	expect_eq "the root's space" "$(stat -c %b "$mnt")" "8"

	# A file grown over a gap of 16 MiB gets the gap's blocks, and their
	# zeros leave holes in the image instead of 16 MiB of host space.
	local image_before image_after
	image_before=$(du -k "$image" | cut -f 1)
	truncate -s 16M "$mnt/gap" || fail "cannot grow a file over a gap"
	image_after=$(du -k "$image" | cut -f 1)
	[ $((image_after - image_before)) -lt 4096 ] \
		|| fail "the image grew by $((image_after - image_before)) KiB for a 16 MiB gap"
	cmp -n 16777216 "$mnt/gap" /dev/zero || fail "the gap does not read as zeros"
	[ "$(du -k "$mnt/gap" | cut -f 1)" -ge 16384 ] || fail "the gap's blocks are not allocated"
	finish_clean
}

# The tools answer --help and --version, take sizes in the usual units and
# say what is wrong with an image in its terms; an image that cannot be
# written is mounted read-only, and /proc/mounts says so.
case_tool_conventions() {
	local tool
	for tool in "$daemon_bin" "$mkkelfs_bin" "$query_bin" "$index_bin"; do
		[ -x "$tool" ] || continue
		"$tool" --help >"$scratch/help" 2>&1 || fail "$tool --help answered $?"
		grep -q "^usage: " "$scratch/help" || fail "$tool --help: $(cat "$scratch/help")"
		"$tool" -V | grep -q "(kelfs) " || fail "$tool -V gave no version"
		"$tool" --version | grep -q "(kelfs) " || fail "$tool --version gave no version"
	done
	"$mkkelfs_bin" "$scratch/sized" 3MiB >/dev/null || fail "mkkelfs refused 3MiB"
	expect_eq "3MiB" "$(stat -c %s "$scratch/sized")" "3145728"
	"$mkkelfs_bin" -f "$scratch/sized" 1T >/dev/null 2>&1 || true
	"$mkkelfs_bin" -b 8192 -f "$scratch/sized" 1T >/dev/null || fail "mkkelfs refused 1T"
	expect_eq "1T" "$(stat -c %s "$scratch/sized")" "1099511627776"
	rm -f "$scratch/sized"

	printf 'no volume here' >"$scratch/junk"
	truncate -s 1M "$scratch/junk"
	"$daemon_bin" "$scratch/junk" "$mnt" >"$scratch/out" 2>&1
	expect_eq "status for a file without a volume" "$?" "1"
	grep -q "junk: not a kelfs volume (bad magic)" "$scratch/out" \
		|| fail "bad magic: $(cat "$scratch/out")"
	cp --sparse=always "$image" "$scratch/short"
	truncate -s 4M "$scratch/short"
	"$daemon_bin" "$scratch/short" "$mnt" >"$scratch/out" 2>&1
	expect_eq "status for a cut image" "$?" "1"
	grep -q "short: file is shorter than the volume it holds" "$scratch/out" \
		|| fail "short file: $(cat "$scratch/out")"
	grep -q "/kel\b\|Invalid argument\|I/O error" "$scratch/out" && fail "$(cat "$scratch/out")"
	mountpoint -q "$mnt" && fail "something was mounted"

	local before
	before=$(md5sum <"$image")
	chmod a-w "$image"
	mount_volume
	expect_eq "mount options" "$(awk -v m="$mnt" '$2 == m { split($4, o, ","); print o[1] }' \
		/proc/mounts)" "ro"
	grep -q "cannot be written: mounting it read-only" "$scratch/daemon.log" \
		|| fail "no word of the read-only mount: $(cat "$scratch/daemon.log")"
	expect_error "Read-only file system" touch "$mnt/new"
	unmount_volume
	chmod u+w "$image"
	expect_eq "image unchanged" "$(md5sum <"$image")" "$before"
}

# A crash state whose log holds a committed entry (made by kel_crash_image):
# served read-only, because the image cannot be written or with -o ro, it
# shows the file only the log holds, with the log replayed in memory, and
# the image stays byte-identical; a writable mount then replays it for real.
case_read_only_replay() {
	[ -x "${KEL_CRASH_IMAGE:-}" ] || skip "kel_crash_image is not built"
	"$KEL_CRASH_IMAGE" "$image" >"$scratch/crash.log" 2>&1 \
		|| fail "kel_crash_image: $(cat "$scratch/crash.log")"
	image_is_clean && fail "the crash image has an empty log"
	local before
	before=$(md5sum <"$image")

	chmod a-w "$image"
	mount_volume
	grep -q "cannot be written: mounting it read-only" "$scratch/daemon.log" \
		|| fail "no word of the read-only mount: $(cat "$scratch/daemon.log")"
	expect_eq "logged file, image not writable" "$(cat "$mnt/kept/late")" "late"
	expect_eq "synced file" "$(cat "$mnt/kept/one")" "first"
	expect_error "Read-only file system" touch "$mnt/new"
	unmount_volume
	chmod u+w "$image"
	expect_eq "image unchanged after the mount of an unwritable image" \
		"$(md5sum <"$image")" "$before"

	local mode
	for mode in a-w u+w; do
		chmod "$mode" "$image"
		mount_volume -o ro
		expect_eq "mount options ($mode)" \
			"$(awk -v m="$mnt" '$2 == m { split($4, o, ","); print o[1] }' /proc/mounts)" "ro"
		expect_eq "logged file, -o ro ($mode)" "$(cat "$mnt/kept/late")" "late"
		unmount_volume
		expect_eq "image unchanged after -o ro ($mode)" "$(md5sum <"$image")" "$before"
	done

	mount_volume
	expect_eq "logged file after the real replay" "$(cat "$mnt/kept/late")" "late"
	finish_clean
}

# `cmake --install` puts the tools, the add-on with its host kernel, the
# mount helper and the manual pages in place; the installed daemon, started
# through the installed helper, serves a volume without the build tree's
# add-on.
case_install() {
	command -v cmake >/dev/null || skip "cmake is not installed"
	local build root prefix=/opt/kelfs
	build=$(dirname "$tools_dir")
	[ -f "$build/cmake_install.cmake" ] || skip "no build tree above $tools_dir"
	root=$scratch/root
	DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 \
		|| fail "cmake --install failed: $(tail -n 5 "$scratch/install.log")"
	local installed=$root$prefix file
	for file in bin/mkkelfs bin/mkfs.kelfs bin/kelfsck bin/fsck.kelfs bin/kelfs-fuse \
		bin/kelfs-query bin/kelfs-index bin/mount.fuse.kelfs sbin/mount.fuse.kelfs \
		lib/kelfs/kelfs.so lib/kelfs/libkelhost.so share/man/man8/mkkelfs.8 \
		share/man/man8/kelfsck.8 share/man/man8/kelfs-fuse.8 share/man/man1/kelfs-query.1 \
		share/man/man1/kelfs-index.1; do
		[ -e "$installed/$file" ] || fail "not installed: $file"
	done
	for file in mkkelfs.8 kelfsck.8 kelfs-fuse.8; do
		man -l "$installed/share/man/man8/$file" 2>&1 | grep -q "^NAME" \
			|| fail "$file does not read as a manual page"
	done
	"$installed/bin/kelfs-fuse" --help | grep -q "default $installed/lib/kelfs/kelfs.so" \
		|| fail "the installed daemon does not default to its own add-on"
	"$installed/sbin/mount.fuse.kelfs" "$image" "$mnt" >"$scratch/daemon.log" 2>&1 \
		|| fail "the installed helper did not mount: $(cat "$scratch/daemon.log")"
	echo "installed" >"$mnt/f" || fail "cannot write through the installed daemon"
	local pid
	pid=$(pgrep -f -- "kelfs-fuse $image $mnt" | head -n 1)
	grep -q "$installed/lib/kelfs/kelfs.so" "/proc/$pid/maps" \
		|| fail "the daemon did not load the installed add-on"
	fusermount3 -u "$mnt" || fail "fusermount3 -u failed"
	local step
	for ((step = 0; step < kWaitSteps; step++)); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.05
	done
	image_is_clean || fail "the image is not clean after the unmount"
}

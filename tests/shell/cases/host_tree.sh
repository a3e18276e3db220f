# Shared by the load cases that copy host trees into the volume (sourced by
# their NAME.setup and NAME.check).
#
#   make_tree DIR PREFIX   makes the host tree DIR: files of several sizes
#                          (bytes from a fixed seed, so a replay copies the
#                          same), a subdirectory two levels deep, and user
#                          attributes of each kind: text (type 'CSTR' by the
#                          host convention), raw bytes ('RAWT'), a value with
#                          a recorded type ('LONG'), one too big for the small
#                          data of an inode, and files without any.  Entry
#                          names start with PREFIX, so trees copied into the
#                          same directory do not collide.
#   compare_tree DIR...    runs a session on big_file that lists every
#                          directory, copies every file out and reads every
#                          attribute of the trees DIR... copied into the
#                          volume root, and compares names, bytes and
#                          attribute values with the host's.  Prints what
#                          differs; fails then.

# The bytes of `size` pseudo-random values from `seed`.
tree_bytes() {
	perl -e 'my ($seed, $size) = @ARGV; my $x = $seed;
		print map { $x = ($x * 1103515245 + 12345) % 2147483648; chr(($x >> 16) & 255) } 1 .. $size' \
		"$1" "$2"
}

make_tree() {
	local dir=$1 prefix=$2
	mkdir -p "$dir/${prefix}sub/${prefix}deeper" || return 1
	local size seed=1 file
	for size in 0 1 700 1024 4096 5000 65536 200000 1100000; do
		file="$dir/${prefix}file_$size"
		tree_bytes $seed $size >"$file" || return 1
		seed=$((seed + 1))
	done
	tree_bytes 90 3000 >"$dir/${prefix}sub/${prefix}inner" || return 1
	tree_bytes 91 300000 >"$dir/${prefix}sub/${prefix}deeper/${prefix}leaf" || return 1
	: >"$dir/${prefix}sub/${prefix}deeper/${prefix}empty"

	# Attributes: a text value, raw bytes, a typed value and a big one.
	setfattr -n user.comment -v "copied from ${prefix}file_700" "$dir/${prefix}file_700" || return 1
	setfattr -n user.raw -v 0x00ff10207f80fe01 "$dir/${prefix}file_700" || return 1
	setfattr -n user.typed -v 0x2a000000 "$dir/${prefix}file_700" || return 1
	setfattr -n user.kel.type.typed -v 4C4F4E47 "$dir/${prefix}file_700" || return 1
	setfattr -n user.comment -v "empty but described" "$dir/${prefix}file_0" || return 1
	setfattr -n user.big -v "0x$(tree_bytes 92 4000 | od -An -v -tx1 | tr -d ' \n')" \
		"$dir/${prefix}file_200000" || return 1
	setfattr -n user.note -v "a note" "$dir/${prefix}sub/${prefix}inner" || return 1
	setfattr -n user.raw -v 0x0102 "$dir/${prefix}sub/${prefix}deeper/${prefix}leaf" || return 1
}

# The user attribute names of a host file (the type records aside).
tree_attribute_names() {
	getfattr --absolute-names -m '^user\.' "$1" 2>/dev/null \
		| sed -n 's/^user\.//p' | grep -v '^kel\.type\.'
}

compare_tree() {
	local dirs=("$@")
	local work=compare_tree.work
	rm -rf "$work"
	mkdir -p "$work/out" "$work/host" || return 1
	local input="$work/session.in" listing="$work/expected.listing"
	: >"$input"
	: >"$listing"
	# The volume's root holds the top level of every tree.
	printf 'ls ""\n' >>"$input"
	local dir entry
	for dir in "${dirs[@]}"; do
		(cd "$dir" && find . -mindepth 1 -maxdepth 1 -printf '%f\n') >>"$listing.root"
	done
	sort "$listing.root" | sed 's|^|/|' >>"$listing"
	local n=0 a=0 rel attribute
	for dir in "${dirs[@]}"; do
		while IFS= read -r rel; do
			printf 'ls "%s"\n' "$rel" >>"$input"
			(cd "$dir/$rel" && find . -mindepth 1 -maxdepth 1 -printf '%f\n') | sort \
				| sed "s|^|$rel/|" >>"$listing"
		done < <(cd "$dir" && find . -mindepth 1 -type d -printf '%P\n' | sort)
		while IFS= read -r rel; do
			printf 'cp "%s" ":%s/out/%d"\n' "$rel" "$work" $n >>"$input"
			printf '%s\t%s\n' "$dir/$rel" "$work/out/$n" >>"$work/files"
			n=$((n + 1))
			local names
			names=$(tree_attribute_names "$dir/$rel")
			[ -n "$names" ] || continue
			printf 'open "%s"\n' "$rel" >>"$input"
			while IFS= read -r attribute; do
				# The host value, and one byte more asked for, so that a
				# longer value on the volume shows.
				getfattr --absolute-names --only-values -n "user.$attribute" "$dir/$rel" \
					>"$work/host/$a" || return 1
				printf '@@attribute%d\nrdattr %s %d\n' $a "$attribute" \
					$(($(stat -c %s "$work/host/$a") + 1)) >>"$input"
				printf '%s\t%s\t%s\n' "$a" "$rel" "$attribute" >>"$work/attributes"
				a=$((a + 1))
			done <<<"$names"
			printf 'close\n' >>"$input"
		done < <(cd "$dir" && find . -type f -printf '%P\n' | sort)
	done
	printf '@@end\nquit\n' >>"$input"

	(exec -a kel_shell "$KEL_SHELL" 3 <"$input" >"$work/session.out" 2>"$work/session.err")
	local status=$?
	if [ $status -ne 0 ]; then
		echo "the comparing session ended with status $status"
		cat "$work/session.out"
		return 1
	fi
	# The core's traces are not the shell's output.
	perl -0pe 's/kel: (?!mounted )[^\n]*\n//g; s/notify_listener: [^\n]*\n//g; s/kelcli>> //g' \
		"$work/session.out" >"$work/session.clean"

	local ok=0
	# Every name of the trees is there, and nothing else.
	perl -ne '
		if (/^Directory listing for: \/myfs\/(.*)$/) { $dir = $1; $dir =~ s|/$||; next }
		if (/^ *-?[0-9]+ [-dlbc][-rwx]{9} /) {
			my @w = split(/ +/, $_ =~ s/^ +//r, 9); my $name = $w[8]; chomp $name;
			next if $name eq "." || $name eq "..";
			print(($dir eq "" ? "" : $dir) . "/" . $name . "\n");
		}' "$work/session.clean" | sed 's|^/||' | sort >"$work/volume.listing"
	sed 's|^/||' "$listing" | sort >"$work/host.listing"
	if ! diff "$work/host.listing" "$work/volume.listing" >"$work/listing.diff"; then
		echo "the volume's names differ from the host trees' (host <, volume >):"
		cat "$work/listing.diff"
		ok=1
	fi
	# Every file reads back byte for byte.
	local host copy
	while IFS=$'\t' read -r host copy; do
		if ! cmp -s "$host" "$copy"; then
			echo "the copy of $host differs from it"
			ok=1
		fi
	done <"$work/files"
	# Every attribute reads back with the host's value: the whole value up to
	# the 512 bytes rdattr shows, and its length.
	[ -f "$work/attributes" ] || return $ok
	local index
	while IFS=$'\t' read -r index rel attribute; do
		local got
		got=$(perl -e '
			my ($file, $index) = @ARGV;
			local $/; open(my $in, "<", $file) or die; my $text = <$in>;
			my ($part) = $text =~ /command `\@\@attribute$index. not understood\n(.*?)command `\@\@(?:attribute|end)/s
				or do { print "no output\n"; exit };
			my ($hex, $returned) = ("", "none");
			for my $line (split /\n/, $part) {
				if ($line =~ /^[0-9a-f]{8}: /) { my $h = substr($line, 10, 46); $h =~ s/[^0-9a-f]//g; $hex .= $h }
				elsif ($line =~ /^read read [0-9]+ bytes and returned (-?[0-9]+)/) { $returned = $1 }
			}
			print "$returned $hex\n";' "$work/session.clean" "$index")
		local size expected
		size=$(stat -c %s "$work/host/$index")
		expected="$size $(head -c 512 "$work/host/$index" | od -An -v -tx1 | tr -d ' \n')"
		if [ "$got" != "$expected" ]; then
			echo "attribute $attribute of $rel: expected \"$expected\", read \"$got\""
			ok=1
		fi
	done <"$work/attributes"
	return $ok
}

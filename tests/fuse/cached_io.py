#!/usr/bin/env python3
"""What a kernel cache in front of the daemon must get right, for case_cached_io.

    cached_io.py checks DIR EXPECTED   runs every check in DIR (a directory on
                                       the mount); each file that must remain
                                       is also written to EXPECTED, so that the
                                       case can compare after a remount
    cached_io.py mmap-sync FILE COPY   writes FILE through a shared mapping,
                                       msync and fsync, and COPY on the host

Every check writes through descriptors left open, so that the kernel holds
dirty pages while the next step runs, and reads back through the mount.
Prints one line per check and exits 1 at the first that fails.
"""
import errno
import mmap
import os
import sys

PAGE = 4096


def pattern(seed, size):
    """Bytes that differ from check to check and name their own offset in
    every 14-byte record, so that bytes in the wrong place show."""
    return b"".join(b"%02d:%010d\n" % (seed, at) for at in range(0, size, 14))[:size]


def read_all(path):
    with open(path, "rb") as f:
        return f.read()


def pread_all(fd):
    size = os.fstat(fd).st_size
    return os.pread(fd, size + 1, 0)


class Failed(Exception):
    pass


def expect(what, actual, expected):
    if actual != expected:
        if isinstance(actual, bytes) and isinstance(expected, bytes):
            at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
                      min(len(actual), len(expected)))
            raise Failed(f"{what}: {len(actual)} bytes, expected {len(expected)}, "
                         f"first difference at {at}")
        raise Failed(f"{what}: got {actual!r}, expected {expected!r}")


def append_two_descriptors(d):
    """Two O_APPEND descriptors take turns: each write lands at the end the
    other one left, none overwrites another."""
    path = os.path.join(d, "appended")
    with open(path, "wb") as f:
        f.write(b"head\n")
    a = os.open(path, os.O_WRONLY | os.O_APPEND)
    b = os.open(path, os.O_RDWR | os.O_APPEND)
    expected = b"head\n"
    for i in range(300):
        line = b"%s %d %s\n" % (b"ab"[i % 2:i % 2 + 1], i, b"x" * (i % 50))
        os.write(a if i % 2 == 0 else b, line)
        expected += line
        if i % 97 == 0:
            expect(f"size after append {i}", os.stat(path).st_size, len(expected))
    # Moving an appending descriptor's position does not move its writes.
    os.lseek(b, 0, os.SEEK_SET)
    os.write(b, b"tail\n")
    expected += b"tail\n"
    expect("appended bytes read through the descriptor", pread_all(b), expected)
    os.close(a)
    os.close(b)
    expect("appended file", read_all(path), expected)
    return {"appended": expected}


def write_truncate_read(d):
    """Dirty pages cut by truncations (through the descriptor and by path),
    then grown again: what was cut reads as zeros, before and after close."""
    path = os.path.join(d, "truncated")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    data = pattern(1, 5 * PAGE + 123)
    os.write(fd, data)
    os.ftruncate(fd, 2 * PAGE + 10)
    os.truncate(path, 4 * PAGE)
    expected = data[:2 * PAGE + 10] + bytes(4 * PAGE - (2 * PAGE + 10))
    expect("size after the truncations", os.stat(path).st_size, len(expected))
    expect("bytes after the truncations", pread_all(fd), expected)
    # Write past the end, then cut into the middle of that write.
    os.pwrite(fd, data[:3000], 6 * PAGE)
    os.ftruncate(fd, 6 * PAGE + 1000)
    expected = expected + bytes(2 * PAGE) + data[:1000]
    expect("bytes after a write past the end and a cut", pread_all(fd), expected)
    os.close(fd)
    expect("truncated file", read_all(path), expected)
    return {"truncated": expected}


def size_after_writes(d):
    """stat and fstat see the size that writes not yet written back made,
    sparse writes out of order included."""
    path = os.path.join(d, "sized")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, pattern(2, 12345))
    expect("stat after a write", os.stat(path).st_size, 12345)
    expect("fstat after a write", os.fstat(fd).st_size, 12345)
    far = 3 * 1024 * 1024 + 17
    os.pwrite(fd, b"end", far)
    os.pwrite(fd, b"mid", 1024 * 1024)
    expect("stat after writes far out", os.stat(path).st_size, far + 3)
    os.close(fd)
    expected = bytearray(far + 3)
    expected[0:12345] = pattern(2, 12345)
    expected[1024 * 1024:1024 * 1024 + 3] = b"mid"
    expected[far:far + 3] = b"end"
    expected = bytes(expected)
    expect("stat after close", os.stat(path).st_size, len(expected))
    expect("sparse file", read_all(path), expected)
    return {"sized": expected}


def write_only_partial_pages(d):
    """Writes of parts of pages through a write-only descriptor: the kernel
    reads the rest of each page through it, with nothing of the page in its
    cache."""
    path = os.path.join(d, "patched")
    data = bytearray(pattern(3, 3 * PAGE + 500))
    with open(path, "wb") as f:
        f.write(data)
    fd = os.open(path, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
    fd = os.open(path, os.O_WRONLY)
    for at, text in ((PAGE - 2, b"ACROSS"), (10, b"start"), (3 * PAGE + 498, b"END!")):
        os.pwrite(fd, text, at)
        data[at:at + len(text)] = text
    os.close(fd)
    expect("patched file", read_all(path), bytes(data))
    return {"patched": bytes(data)}


def rename_with_dirty_pages(d):
    """A file renamed, then renamed over another, while its pages are dirty:
    every byte ends up in the file under its last name, the replaced file's
    bytes nowhere."""
    path = os.path.join(d, "moving")
    middle = os.path.join(d, "moved")
    target = os.path.join(d, "replaced")
    with open(target, "wb") as f:
        f.write(pattern(4, 70000))
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    first = pattern(5, 50000)
    os.write(fd, first)
    os.rename(path, middle)
    second = pattern(6, 60000)
    os.write(fd, second)
    os.rename(middle, target)
    os.pwrite(fd, b"patched", 10)
    expected = bytearray(first + second)
    expected[10:17] = b"patched"
    expected = bytes(expected)
    expect("renamed file through its descriptor", pread_all(fd), expected)
    os.close(fd)
    expect("renamed file", read_all(target), expected)
    for gone in (path, middle):
        expect(f"{os.path.basename(gone)} exists", os.path.exists(gone), False)
    return {"replaced": expected}


def unlink_with_dirty_pages(d):
    """A file removed while its pages are dirty keeps them for its
    descriptor; a new file of the same name is another file."""
    path = os.path.join(d, "unlinked")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    data = pattern(7, 40000)
    os.write(fd, data)
    os.unlink(path)
    os.write(fd, data)
    with open(path, "wb") as f:
        f.write(b"newcomer")
    expect("removed file through its descriptor", pread_all(fd), data + data)
    os.close(fd)
    expect("new file of the same name", read_all(path), b"newcomer")
    return {"unlinked": b"newcomer"}


def reopen_sees_new_bytes(d):
    """Pages kept across opens never hide a change: a file read (and kept in
    the cache), changed through another descriptor and through a mapping,
    reads as changed when it is opened again."""
    path = os.path.join(d, "reopened")
    old = pattern(8, 2 * PAGE)
    with open(path, "wb") as f:
        f.write(old)
    expect("first read", read_all(path), old)
    new = bytearray(old)
    with open(path, "r+b") as f:
        f.seek(100)
        f.write(b"changed")
    new[100:107] = b"changed"
    expect("read after a change", read_all(path), bytes(new))
    with open(path, "r+b") as f:
        with mmap.mmap(f.fileno(), 0) as m:
            m[PAGE:PAGE + 6] = b"mapped"
    new[PAGE:PAGE + 6] = b"mapped"
    expect("read after a change through a mapping", read_all(path), bytes(new))
    with open(path, "r+b") as f:
        f.truncate(PAGE + 3)
    expect("read after a truncation", read_all(path), bytes(new[:PAGE + 3]))
    return {"reopened": bytes(new[:PAGE + 3])}


def full_volume_is_reported(d):
    """More than the volume holds (the case's image is 32 MiB): a write or
    the fsync after it fails with ENOSPC; bytes that did not fit are never
    acknowledged as durable."""
    path = os.path.join(d, "filling")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    chunk = pattern(10, 1024 * 1024)
    failed = None
    try:
        for _ in range(48):
            os.write(fd, chunk)
        os.fsync(fd)
    except OSError as error:
        failed = error.errno
    try:
        os.close(fd)
    except OSError:
        pass
    expect("the error of writing 48 MiB to the volume", failed, errno.ENOSPC)
    os.unlink(path)
    return {}


CHECKS = [
    append_two_descriptors,
    write_truncate_read,
    size_after_writes,
    write_only_partial_pages,
    rename_with_dirty_pages,
    unlink_with_dirty_pages,
    reopen_sees_new_bytes,
    full_volume_is_reported,
]


def run_checks(d, expected_dir):
    for check in CHECKS:
        try:
            files = check(d)
        except (Failed, OSError) as error:
            print(f"FAIL {check.__name__}: {error}")
            return 1
        for name, data in files.items():
            with open(os.path.join(expected_dir, name), "wb") as f:
                f.write(data)
        print(f"ok {check.__name__}")
    return 0


def mmap_sync(path, copy):
    """Writes through a shared mapping, msync, fsync: durable on return."""
    data = bytearray(pattern(9, 5 * PAGE + 700))
    with open(path, "wb") as f:
        f.write(bytes(len(data)))
    fd = os.open(path, os.O_RDWR)
    with mmap.mmap(fd, len(data)) as m:
        for at in range(0, len(data), 1000):
            m[at:at + 1000] = data[at:at + 1000]
        m.flush()
    os.fsync(fd)
    os.close(fd)
    with open(copy, "wb") as f:
        f.write(data)
    print("ok mmap-sync")
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "checks":
        return run_checks(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 4 and sys.argv[1] == "mmap-sync":
        return mmap_sync(sys.argv[2], sys.argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

// The handlers of the command table and the copy routines they share.
//
// Every handler takes the argument count and array of one command line
// (argv[0] is the command word as typed) and reports its own failures on
// standard output; none ends the shell.  All work goes through the kernel
// emulation's system calls with the kernel flag set.
#pragma once

#include <cstdint>

// ---- Files and directories ---------------------------------------------------

void do_dir(int argc, char** argv);
void do_open(int argc, char** argv);
void do_make(int argc, char** argv);
void do_close(int argc, char** argv);
void do_mkdir(int argc, char** argv);
void do_read_test(int argc, char** argv);
void do_write_test(int argc, char** argv);
void do_write_stream(int argc, char** argv);
void do_rm(int argc, char** argv);
void do_rmall(int argc, char** argv);
void do_rmdir(int argc, char** argv);
void do_copy(int argc, char** argv);
void do_trunc(int argc, char** argv);
void do_seek(int argc, char** argv);
void do_rename(int argc, char** argv);
void do_sync(int argc, char** argv);
void do_ioctl(int argc, char** argv);
void do_fcntl(int argc, char** argv);

// Writes the 10-character mode string of `mode` ("drwx------") and its NUL
// into `str` (at least 11 bytes).
void mode_bits_to_str(uint32_t mode, char* str);

// The two directions of cp: a host file into the volume under `name` (a name
// relative to the volume), and a volume file out to a host file.  Copying into
// an existing file does not truncate it: a longer file keeps its tail.  Each
// call has buffers of its own, so copies may run on several threads at once.
void do_copy_to_myfs(const char* hostFile, const char* name);
void do_copy_from_myfs(const char* name, const char* hostFile);

// Copies the host directory tree at the host path `from` into the volume
// directory `to` (a full path such as "/myfs"), with the extended attributes
// of every file.  Entries whose paths do not fit are reported and skipped.
void copydir(const char* from, const char* to);

// ---- Attributes, queries and the check ----------------------------------------

void do_write_attr(int argc, char** argv);
void do_read_attr(int argc, char** argv);
void do_remove_attr(int argc, char** argv);
void do_attrtest(int argc, char** argv);
void do_query(int argc, char** argv);
void do_startquery(int argc, char** argv);
void do_stopquery(int argc, char** argv);
void do_listqueries(int argc, char** argv);
void do_chkkel(int argc, char** argv);

// ---- Load and timing (more in shell/load_commands.h) --------------------------

void do_lat_fs(int argc, char** argv);
void do_create(int argc, char** argv);
void do_delete(int argc, char** argv);
void do_copytest(int argc, char** argv);
void do_threadtest(int argc, char** argv);
void do_threadfiletest(int argc, char** argv);
void do_cio(int argc, char** argv);

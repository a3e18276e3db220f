// SIGINT, SIGTERM and SIGHUP end the shell the way quit does: the command
// loop stops, the current file is closed, the background copies are waited
// for and the volume is unmounted, so nothing written in the session is
// lost.  A second such signal ends the process at once (exit status 128 plus
// the signal's number), for a shell that hangs in a long command.
//
// The handler records the signal and puts /dev/null in the place of standard
// input.  The main thread notices it when its read of standard input is
// interrupted (the handlers do not restart system calls; a signal that lands
// on another thread is passed on to the main thread) or finds the end of the
// input, or, during a command, when the command is done.
#pragma once

// Installs the handlers (not for a signal that is ignored already: the one
// who started the shell asked for that); called once, from the main thread,
// before any command runs.
void install_end_signals();

// The signal that asks the shell to end, or 0 (also when the handlers were
// never installed).
int end_signal();

// "SIGINT", "SIGTERM" or "SIGHUP" for end_signal().
const char* end_signal_name();

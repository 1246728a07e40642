#pragma once
#include <string>

// A file is written under a temporary name beside its final one, the name followed by a dot and
// six characters, and renamed into place once it is complete. A process ended while it writes
// one by a signal that people, shells and job systems send (Ctrl-C, Ctrl-\, `kill`, `timeout`, a
// closed terminal, a batch system's warning, a CPU-time limit) removes it first; only the process
// that made it does, not a worker process forked from it. SIGKILL, which no process can catch,
// can leave one behind.

// Installs the handler that removes the temporary file and then ends the process by the same
// signal, for each of SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2 and SIGXCPU
// that the process was not started with ignored (a background job keeps ignoring SIGINT).
// Ignores SIGXFSZ, so that a write beyond a file-size limit fails with "File too large" instead
// of ending the process. Called once at start.
void handle_signals_during_writes();

// Makes a new temporary file for `path`, open for reading and writing; gives its descriptor and
// puts its name in `temporary`, or gives -1 with errno set.
int create_temporary_file(const std::string& path, std::string& temporary);

// Renames the temporary file to `path`; false, with errno set, when it stays where it is.
bool rename_temporary_file(const std::string& temporary, const std::string& path);

// Removes the temporary file.
void remove_temporary_file(const std::string& temporary);

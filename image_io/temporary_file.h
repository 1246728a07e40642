#pragma once
#include <string>

// A file is written under a temporary name beside its final one, the name followed by a dot and
// six characters, and renamed into place once it is complete. A process ended by SIGINT, SIGTERM
// or SIGHUP while it writes one removes it first; only the process that made it does, not a
// worker process forked from it. SIGKILL alone can leave one behind.

// Installs the handler that removes the temporary file and then ends the process by the same
// signal, for each of SIGINT, SIGTERM and SIGHUP that the process was not started with ignored
// (a background job keeps ignoring SIGINT). Ignores SIGXFSZ, so that a write beyond a file-size
// limit fails with "File too large" instead of ending the process. Called once at start.
void handle_signals_during_writes();

// Makes a new temporary file for `path`, open for reading and writing; gives its descriptor and
// puts its name in `temporary`, or gives -1 with errno set.
int create_temporary_file(const std::string& path, std::string& temporary);

// Renames the temporary file to `path`; false, with errno set, when it stays where it is.
bool rename_temporary_file(const std::string& temporary, const std::string& path);

// Removes the temporary file.
void remove_temporary_file(const std::string& temporary);

#pragma once
#include <string>

// Opens "/dev/null" on each of the descriptors 0, 1 and 2 that the process was started without,
// so that no file or socket that the run opens later takes the place of standard input, output
// or error: console text would go into it. Called first thing; false, with a reason in `error`,
// when "/dev/null" cannot be opened.
bool open_standard_descriptors(std::string& error);

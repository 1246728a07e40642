/*
 * Writes console text straight to standard output.
 */
#include "colorize/console_text.h"

#include <cstdio>

// fputs adds no newline, so the text appears exactly as given.
void print_now(const std::string& text) { std::fputs(text.c_str(), stdout); }

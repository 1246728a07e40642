#pragma once
#include <functional>
#include <string>

// Where a step's console text goes: straight to standard output in the run's own process, or
// into the output of the job it belongs to, which the run prints later in job order.
using PrintText = std::function<void(const std::string& text)>;

// Prints to standard output.
void print_now(const std::string& text);

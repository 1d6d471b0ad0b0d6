// Reading the words of the virtual adapter's command-line options: splitting
// on a separator and reading a bounded non-negative number.
#pragma once

#include <climits>
#include <string>
#include <vector>

namespace sim {

std::vector<std::string> splitOn(const std::string& text, char separator);

// The whole text as a number from 0 to `maximum` (base 0 also takes 0x..).
// Throws std::invalid_argument naming `what` otherwise.
long parseNumber(const std::string& text, const std::string& what, long maximum = LONG_MAX, int base = 10);

}  // namespace sim

/*
 * Cuts option text into parts and turns digits into range-checked numbers, reporting bad text as
 * std::invalid_argument.
 */
#include "option_text.h"

#include <stdexcept>

namespace sim {

std::vector<std::string> splitOn(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
        parts.push_back(text.substr(start, at - start));
    // The rest is added even when empty: "a,,b" gives "a", "" and "b", and empty text gives one
    // empty part.
    parts.push_back(text.substr(start));
    return parts;
}

long parseNumber(const std::string& text, const std::string& what, long maximum, int base) {
    std::size_t used = 0;
    long value = -1;
    try {
        value = std::stol(text, &used, base);
    } catch (const std::exception&) {
        used = 0;
    }
    // stol stops at the first character it can't use, so "12x" leaves used at 2 of 3 and is
    // refused.
    if (text.empty() || used != text.size() || value < 0 || value > maximum)
        throw std::invalid_argument("bad " + what + " '" + text + "'");
    return value;
}

}  // namespace sim

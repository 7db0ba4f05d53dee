// Numbers as files and protocols carry them: written and read without the
// locale, since a toolkit may set the user's, and a decimal comma is not JSON.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace numbers {

inline std::string Text(std::uint64_t value, int base = 10) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    return std::string(digits, end);
}

inline std::string Text(std::int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

inline std::string Text(unsigned value) {
    return Text(static_cast<std::uint64_t>(value));
}

inline std::string Text(int value) {
    return Text(static_cast<std::int64_t>(value));
}

// A fraction with a point and `decimals` digits after it.
inline std::string Fixed(double value, int decimals) {
    char digits[64];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    if (error != std::errc()) return "0";
    return std::string(digits, end);
}

// Decimal digits only: no sign, no space, nothing after them.
inline bool Parse(std::string_view text, std::uint64_t* value) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    std::uint64_t parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    *value = parsed;
    return true;
}

// A fraction such as "2593.904088", with a point whatever the locale.
inline bool Parse(std::string_view text, double* value) {
    double parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return false;
    *value = parsed;
    return true;
}

} // namespace numbers

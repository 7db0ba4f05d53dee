// Texts for a test's messages.
#pragma once

#include <string>
#include <vector>

// The texts one after another, a space between each two.
inline std::string Joined(const std::vector<std::string>& texts) {
    std::string joined;
    for (const std::string& text : texts) joined += (joined.empty() ? "" : " ") + text;
    return joined;
}

#include "settings.h"
#include "words.h"

#include <charconv>
#include <cinttypes>
#include <cstdlib>

namespace settings {

const char* Value(const Setting& setting) {
    const char* text = std::getenv(setting.name);
    return text != nullptr && *text != '\0' ? text : nullptr;
}

bool ParseDigits(std::string_view text, std::uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc() && end == text.data() + text.size();
}

Number ReadNumber(const Setting& setting) {
    return ReadNumber(setting, setting.fallback);
}

Number ReadNumber(const Setting& setting, std::uint64_t fallback) {
    const char* text = Value(setting);
    if (text == nullptr) return {fallback, true};
    std::uint64_t value = 0;
    if (!ParseDigits(text, &value) || value < setting.least || value > setting.most) return {fallback, false};
    return {value, true};
}

std::string NotInRange(const Setting& setting) {
    const char* text = Value(setting);
    return words::Printed(words::Tr("%s=%s is not a number from %" PRIu64 " to %" PRIu64), setting.name,
                          text ? text : "", setting.least, setting.most);
}

std::string OneOf(std::span<const char* const> forms) {
    if (forms.empty()) return {};
    std::string most;
    for (std::size_t i = 0; i + 1 < forms.size(); ++i) most += (i > 0 ? ", " : "") + std::string(forms[i]);
    if (forms.size() == 1) return forms[0];
    // TRANSLATORS: the last two forms of a list: "random:SEED, step or replay:FILE".
    return words::Printed(words::Tr("%s or %s"), most.c_str(), forms.back());
}

} // namespace settings

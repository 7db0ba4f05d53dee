// The two places where the layer differs from the platform on purpose, and
// the settings that take the platform's way instead, for a teacher who wants
// to show what the layer's way prevents:
//   THREAD_DEMOS_SECTIONS=platform  a leave wakes a waiter but hands nothing
//       over, so the leaving thread may enter again before the woken waiter
//       runs (default, hand-over: the longest waiter gets the section);
//   THREAD_DEMOS_RAND=per-thread    one rand state per thread, each from
//       seed 1 (default, shared: one state for all threads).
// Both builds read them once, before the program's own code runs; a value
// that is no choice ends the program there with one line and status 2.
#pragma once

#include "settings.h"
#include "words.h"

#include <cstdio>
#include <cstring>

namespace kernel {

constexpr int kBadChoiceStatus = 2;

struct LayerChoices {
    bool platformSections = false;
    bool perThreadRand = false;
};

struct ChoiceSetting {
    const char* name;
    const char* layers;   // the default's name, which may be given too
    const char* platform; // the platform's way
};

// Their rows in the settings table (settings.h) say the same for people.
constexpr ChoiceSetting kSectionsSetting{settings::Named("THREAD_DEMOS_SECTIONS").name, "hand-over", "platform"};
constexpr ChoiceSetting kRandSetting{settings::Named("THREAD_DEMOS_RAND").name, "shared", "per-thread"};

// One setting's value (null or empty: unset). False, with the line for
// standard error in `why`, for a value that is neither choice.
inline bool ParseChoice(const ChoiceSetting& setting, const char* value, bool* platform, char* why,
                        std::size_t whySize) {
    if (value == nullptr || *value == '\0' || std::strcmp(value, setting.layers) == 0) {
        *platform = false;
        return true;
    }
    if (std::strcmp(value, setting.platform) == 0) {
        *platform = true;
        return true;
    }
    std::snprintf(why, whySize, words::Tr("%s=%s is not a choice: give %s, or %s (the default)"), setting.name,
                  value, setting.platform, setting.layers);
    return false;
}

// Both settings, from the values given; false and `why` as ParseChoice.
inline bool ParseLayerChoices(const char* sections, const char* rand, LayerChoices* choices, char* why,
                              std::size_t whySize) {
    return ParseChoice(kSectionsSetting, sections, &choices->platformSections, why, whySize) &&
           ParseChoice(kRandSetting, rand, &choices->perThreadRand, why, whySize);
}

// The choices this run took, read before the program's own code runs; each
// build's layer defines it.
const LayerChoices& Choices();

} // namespace kernel

// The lesson's judgement of a snapshot: the texts one command set into the
// boxes show a single writer only when they are all equal. The trace and a
// controlled run both judge by this one rule.
#pragma once

#include <algorithm>
#include <string>

namespace kernel {

// textOf gives the text of one element of texts.
template <typename Texts, typename TextOf>
bool AllEqual(const Texts& texts, TextOf textOf) {
    return std::all_of(texts.begin(), texts.end(),
                       [&](const auto& text) { return textOf(text) == textOf(texts.front()); });
}

} // namespace kernel

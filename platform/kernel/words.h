// Words for people, in the language of the reader's locale: every line the
// layer writes for a person goes through Tr, every word a program or a file
// reads never does. English is the source and the fallback; the catalogue is
// po/<language>.po, compiled into the thread-demos text domain.
#pragma once

#include <string>

namespace words {

inline constexpr const char* kDomain = "thread-demos";

// The translation of `english`, or `english` itself where the catalogue has
// none. The result lives as long as the process; a printf pattern keeps its
// conversions, so the compiler checks the arguments against the English.
__attribute__((format_arg(1))) const char* Tr(const char* english);

// The same for a line that counts: `one` or `many` as `count` asks, by the
// language's own rule of plurals.
__attribute__((format_arg(1), format_arg(2))) const char* TrPlural(const char* one, const char* many,
                                                                   unsigned long count);

// A printf pattern filled in, for a line built in pieces.
__attribute__((format(printf, 1, 2))) std::string Printed(const char* pattern, ...);

// The C library's text for an errno value, in the same language.
const char* SystemError(int error);

} // namespace words

// Marks a text for the catalogue where it is written, as in a table, and
// leaves it as it is: Tr translates it where a person reads it.
#define WORDS_LATER(english) english

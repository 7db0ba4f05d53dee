// The names of a program's functions and variables as people read them,
// shared by the recorder and the scheduler.
#pragma once

#include <string>

namespace symbols {

// The demangled name, without its parameters, of the symbol exported at
// `address` (exactly there, or, unless `exact`, the one it lies in); ""
// when no exported symbol is there.
std::string NameAt(const void* address, bool exact);

} // namespace symbols

// The settings table in the words of a manual page and of docs/settings.md.
#pragma once

#include <string>

#include "settings.h"

namespace settings {

// One row of the Markdown table: | `NAME` | takes | default | text |
std::string MarkdownRow(const Setting& setting);
// The whole Markdown table, its heading first.
std::string MarkdownTable();
// The ENVIRONMENT entries of thread-demos(7), in roff.
std::string ManEntries();

} // namespace settings

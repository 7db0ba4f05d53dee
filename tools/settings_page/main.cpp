// settings_page runs on the build host and writes the settings table where
// people read it:
//   settings_page man <page.in> <page>   the page, its marker line replaced by the table
//   settings_page markdown               the table of docs/settings.md, on standard output
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "settings_page.h"

// The line of the page that the table replaces, a roff comment.
constexpr const char* kMarker = ".\\\" the settings table goes here";

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "markdown" && argc == 2) {
        std::cout << settings::MarkdownTable();
        return std::cout.flush() ? 0 : 1;
    }
    if (mode != "man" || argc != 4) {
        std::fprintf(stderr, "usage: settings_page man <page.in> <page> | settings_page markdown\n");
        return 2;
    }
    std::ifstream in(argv[2]);
    if (!in) {
        std::fprintf(stderr, "settings_page: cannot read %s\n", argv[2]);
        return 1;
    }
    std::ostringstream page;
    bool replaced = false;
    for (std::string line; std::getline(in, line);) {
        if (line == kMarker) {
            page << settings::ManEntries();
            replaced = true;
        } else {
            page << line << '\n';
        }
    }
    if (!replaced) {
        std::fprintf(stderr, "settings_page: %s has no line %s\n", argv[2], kMarker);
        return 1;
    }
    std::ofstream out(argv[3], std::ios::trunc);
    out << page.str();
    out.close();
    if (!out) {
        std::fprintf(stderr, "settings_page: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}

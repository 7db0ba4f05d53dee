// What a whole run of Quillet may print, checked token by token.
#pragma once

#include <string>
#include <vector>

// The thread indexes in the order their "terminou" lines appear.
struct QuilletRun {
    std::vector<int> endOrder;
    std::vector<std::string> problems; // empty when the output is well formed
};

QuilletRun CheckQuilletOutput(const std::string& output);

// The output as the program printed it: on Windows text-mode standard output
// turns each line break into CR LF on the way out.
std::string Printed(const std::string& written);

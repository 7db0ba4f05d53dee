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

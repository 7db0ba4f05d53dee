// libFuzzer entry: any bytes as a resource script. The reader must answer
// with a script or with an error naming a file it read and a line of it;
// a crash, a sanitizer report or a hang (run.sh's per-input time-out) is a
// failure, and so is an error without a proper file and line.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "resource_script.h"
#include "script_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path scriptPath = FUZZ_SCRIPT_PATH;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    dialogs::ScriptResult result = dialogs::ParseResourceScript(text, scriptPath);
    std::string problem = script_checks::ProblemWithAnswer(result, text, scriptPath);
    if (!problem.empty()) {
        std::fprintf(stderr, "resource script reader: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}

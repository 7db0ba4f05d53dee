// The resource-script reader fed damaged scripts: our own scripts cut at
// every byte, mutated at random with a fixed seed, and soups of the
// language's own tokens. Each must read as a script or be rejected with an
// error that names a file and a line of it, never crash or hang. The
// fuzzer (tools/fuzz) explores the same property without a fixed table.

#include "script_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::filesystem::path kSourceDir = SOURCE_DIR;

struct Script {
    std::filesystem::path path; // read where it stands, so its header and icon are found
    std::string text;
};

Script Load(const std::filesystem::path& relative) {
    Script script{kSourceDir / relative, {}};
    std::ifstream in(script.path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    script.text = content.str();
    return script;
}

const char* const kScripts[] = {"Torvane/Torvane.rc", "TorvaneBug/TorvaneBug.rc"};

// A printable description of a damaged input, for the failure message.
std::string Shown(const std::string& text) {
    std::string shown;
    for (unsigned char c : text.substr(0, 400)) {
        if (c == '\n') shown += "\\n\n";
        else if (c < 0x20 || c >= 0x7F) shown += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 0xF];
        else shown += static_cast<char>(c);
    }
    return text.size() > 400 ? shown + "..." : shown;
}

void ExpectReadOrRejectedWithFileAndLine(const std::string& text, const std::filesystem::path& path,
                                         const std::string& what) {
    dialogs::ScriptResult result = dialogs::ParseResourceScript(text, path);
    std::string problem = script_checks::ProblemWithAnswer(result, text, path);
    EXPECT_TRUE(problem.empty()) << what << ": " << problem << "\ninput:\n" << Shown(text);
}

class DamagedScript : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        script_ = Load(GetParam());
        ASSERT_FALSE(script_.text.empty()) << "cannot read " << script_.path;
        dialogs::ScriptResult whole = dialogs::ParseResourceScript(script_.text, script_.path);
        ASSERT_FALSE(whole.error) << "the undamaged script must read: " << whole.error->ToString();
    }

    Script script_;
};

TEST_P(DamagedScript, CutAtEveryByteIsReadOrRejectedWithFileAndLine) {
    for (size_t length = 0; length < script_.text.size(); ++length)
        ExpectReadOrRejectedWithFileAndLine(script_.text.substr(0, length), script_.path,
                                            "cut after " + std::to_string(length) + " bytes");
}

// A few edits each: bytes overwritten with any value, dropped, inserted,
// and stretches repeated. mt19937's sequence is fixed by the standard, and
// the edits use only its raw output, so every platform builds the same table.
TEST_P(DamagedScript, MutatedAtRandomIsReadOrRejectedWithFileAndLine) {
    std::mt19937 random(20240611);
    auto below = [&](size_t bound) { return static_cast<size_t>(random() % bound); };
    for (int mutant = 0; mutant < 600; ++mutant) {
        std::string text = script_.text;
        size_t edits = 1 + below(4);
        for (size_t e = 0; e < edits && !text.empty(); ++e) {
            size_t at = below(text.size());
            switch (below(4)) {
            case 0: text[at] = static_cast<char>(below(256)); break;
            case 1: text.erase(at, 1 + below(8)); break;
            case 2: text.insert(at, 1, static_cast<char>(below(256))); break;
            case 3: text.insert(below(text.size()), text.substr(at, 1 + below(64))); break;
            }
        }
        ExpectReadOrRejectedWithFileAndLine(text, script_.path, "mutant " + std::to_string(mutant));
    }
}

INSTANTIATE_TEST_SUITE_P(OurScripts, DamagedScript, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return std::filesystem::path(param.param).stem().string();
                         });

// Random sequences of the language's own words, so the reader gets past its
// lexer into directives, statements and blocks in any order.
TEST(RandomScript, OfTheLanguagesTokensIsReadOrRejectedWithFileAndLine) {
    const char* const words[] = {
        "BEGIN", "END", "{", "}", ",", "|", "-", "(", ")", "NOT", "1", "0x10", "65535", "-1", "4294967295",
        "99999999999", "\"text\"", "\"\"\"\"", "\"a\\tb\"", "\"", "IDC_STATIC", "WS_POPUP", "IDD_TORVANE_DIALOG",
        "DIALOGEX", "DIALOG", "ICON", "VERSIONINFO", "LANGUAGE", "STYLE", "EXSTYLE", "CAPTION", "FONT",
        "LTEXT", "EDITTEXT", "PUSHBUTTON", "BLOCK", "VALUE", "\"StringFileInfo\"", "\"VarFileInfo\"",
        "\"040904B0\"", "\"Translation\"", "FILEVERSION", "FILEFLAGS", "\"res/Torvane.ico\"",
        "\n#include \"resource.h\"\n", "\n#include <winres.h>\n", "\n#define X 5\n", "\n#define X\n",
        "\n#ifdef X\n", "\n#if X\n", "\n#else\n", "\n#endif\n", "\n#", "/*", "*/", "//", "\n", " ", "\t",
    };
    const std::filesystem::path path = kSourceDir / "Torvane" / "random.rc";
    std::mt19937 random(77);
    for (int i = 0; i < 1500; ++i) {
        std::string text;
        size_t count = random() % 60;
        for (size_t w = 0; w < count; ++w) {
            text += words[random() % std::size(words)];
            text += ' ';
        }
        ExpectReadOrRejectedWithFileAndLine(text, path, "random script " + std::to_string(i));
    }
}

} // namespace

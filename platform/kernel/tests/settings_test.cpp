// The settings table: its rows hold together, its numbers are read without
// the locale and within the row's range, and every name the layer, the
// scripts and the documents use is a row, listed in thread-demos(7) and in
// docs/settings.md as the table says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "settings.h"
#include "settings_page.h"

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error, so the callers that must tell a missing file test for empty.
std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A set drops a repeated name without a word; the test below is the one that catches duplicates.
std::set<std::string> TableNames() {
    std::set<std::string> names;
    for (const settings::Setting& setting : settings::kTable) names.insert(setting.name);
    return names;
}

TEST(SettingsTable, EveryRowHasAUniqueNameTextsAndADefaultWithinItsRange) {
    std::set<std::string> seen;
    for (const settings::Setting& setting : settings::kTable) {
        std::string name = setting.name;
        EXPECT_TRUE(name.starts_with("THREAD_DEMOS_")) << name;
        EXPECT_TRUE(seen.insert(name).second) << name << " is in the table twice";
        EXPECT_NE(*setting.range, '\0') << name;
        EXPECT_NE(*setting.byDefault, '\0') << name;
        EXPECT_NE(*setting.text, '\0') << name;
        EXPECT_EQ(std::string(setting.text).find('|'), std::string::npos) << name << ": a | breaks the docs' table";
        // Only a Number row has bounds to hold. The default must lie within them, ends included:
        // the quantum row has 0 <= 50 <= 1000000.
        if (setting.kind == settings::Kind::Number) {
            EXPECT_LE(setting.least, setting.fallback) << name;
            EXPECT_LE(setting.fallback, setting.most) << name;
        }
    }
}

// The lists a line for people gives are the table's, made in the reader's
// words where they are printed; in English they read as the table does.
TEST(SettingsTable, TheFormsListedForPeopleAreTheTablesRange) {
    // A form added to the list but not to the row's range text, or spelt otherwise there, fails
    // here.
    EXPECT_EQ(settings::OneOf(settings::kStrategyForms), settings::Named("THREAD_DEMOS_SCHEDULE").range);
    EXPECT_EQ(settings::OneOf(settings::kSeriesWayForms), settings::Named("THREAD_DEMOS_SCHEDULE_SERIES_WAY").range);
    // One form stands alone with no joining word, and an empty list gives an empty text.
    const char* one[] = {"step"};
    EXPECT_EQ(settings::OneOf(one), "step");
    EXPECT_EQ(settings::OneOf({}), "");
}

TEST(SettingsTable, DigitsAreReadWithoutSignSpaceOrOverflow) {
    struct Case {
        const char* text;
        bool ok;
        // Compared only when ok is true; the 0 in the refused rows is a filler, and nothing is
        // promised about the value after a refusal.
        std::uint64_t value;
    };
    // The two long numbers are the largest 64-bit value, 2^64 - 1, and the one after it, which has
    // to be refused and not wrap round to 0. Leading zeros are accepted, so 007 is 7.
    const Case cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"+1", false, 0},
        {"-1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"1,5", false, 0},
        {"1e3", false, 0},
        {"0x10", false, 0},
    };
    for (const Case& c : cases) {
        std::uint64_t value = 0;
        EXPECT_EQ(settings::ParseDigits(c.text, &value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
}

TEST(SettingsTable, ANumberOutsideItsRangeIsNotValidAndGivesTheDefault) {
    // A row of the table under a name no run reads, so that setting it here
    // changes nothing else in this process.
    settings::Setting quantum = settings::Named("THREAD_DEMOS_SCHEDULE_QUANTUM_US");
    // The row was copied, so the new name does not touch the table, while the range 0 to 1000000
    // and the default 50 stay those of the real row. The name lacks the THREAD_ prefix, so the
    // scan of the sources in the last test does not take it for a setting.
    quantum.name = "DEMOS_SETTINGS_TEST_QUANTUM";
    struct Case {
        const char* text; // null: unset
        bool valid;
        std::uint64_t value;
    };
    // Unset and empty both count as valid and give 50. Both ends of the range are in it: 1000000
    // is read as it is, and 1000001 is refused and gives 50.
    const Case cases[] = {
        {nullptr, true, 50},  {"", true, 50},       {"0", true, 0},          {"1000000", true, 1000000},
        {"1000001", false, 50}, {"5000000", false, 50}, {"abc", false, 50}, {"-5", false, 50},
    };
    for (const Case& c : cases) {
        // The 1 makes setenv overwrite what the case before left there.
        if (c.text) setenv(quantum.name, c.text, 1);
        else unsetenv(quantum.name);
        settings::Number read = settings::ReadNumber(quantum);
        EXPECT_EQ(read.valid, c.valid) << (c.text ? c.text : "unset");
        EXPECT_EQ(read.value, c.value) << (c.text ? c.text : "unset");
    }
    // The variable has to stay set through the next two checks, since NotInRange quotes the value
    // it finds in the environment.
    setenv(quantum.name, "5000000", 1);
    EXPECT_EQ(settings::ReadNumber(quantum, 7).value, 7u) << "the caller's default";
    EXPECT_EQ(settings::NotInRange(quantum), "DEMOS_SETTINGS_TEST_QUANTUM=5000000 is not a number from 0 to 1000000");
    // The environment belongs to the whole process, so the variable would otherwise outlast this
    // test.
    unsetenv(quantum.name);
}

TEST(SettingsTable, DocsListEveryRowAsTheTableSaysAndNoOther) {
    std::string docs = ReadAll(std::filesystem::path(SOURCE_DIR) / "docs/settings.md");
    // Stops here, because an empty text would fail once for each row and print the whole table
    // each time.
    ASSERT_FALSE(docs.empty()) << "docs/settings.md is missing";
    for (const settings::Setting& setting : settings::kTable)
        EXPECT_NE(docs.find(settings::MarkdownRow(setting) + "\n"), std::string::npos)
            << "docs/settings.md does not have the row of " << setting.name
            << " as the table says; the table is:\n" << settings::MarkdownTable();
    // The loop above finds rows the document lacks; from here on the check goes the other way, for
    // rows the document has and the table does not.
    std::set<std::string> names = TableNames();
    std::istringstream lines(docs);
    for (std::string line; std::getline(lines, line);) {
        std::smatch row;
        // Only a line that begins as a table row counts, so a name mentioned in running text is
        // passed over. Group 1 is the name without its backquotes.
        if (std::regex_search(line, row, std::regex("^\\| `(THREAD_DEMOS_[A-Z_]+)`"))) {
            EXPECT_TRUE(names.contains(row[1])) << "docs/settings.md has a row for " << row[1] << ", which the table has not";
        }
    }
}

TEST(SettingsTable, TheManualPageListsEveryRow) {
    std::string page = ReadAll(SETTINGS_PAGE);
    // A build without the page skips the test, where a missing docs/settings.md fails its own.
    if (page.empty()) GTEST_SKIP() << SETTINGS_PAGE << " is not built here (the install rules are off)";
    for (const settings::Setting& setting : settings::kTable) {
        std::string name = setting.name;
        std::string roffName;
        // In roff a plain - may be set as a hyphen and \- is the minus sign, so the page is
        // searched for the escaped form.
        for (char c : name) roffName += c == '-' ? std::string("\\-") : std::string(1, c);
        // The newlines on both sides ask for the whole name on its line: THREAD_DEMOS_SCHEDULE is
        // not found merely because THREAD_DEMOS_SCHEDULE_QUANTUM_US is listed.
        EXPECT_NE(page.find("\n.B " + roffName + "\n"), std::string::npos) << "thread-demos(7) does not list " << name;
    }
    EXPECT_EQ(page.find("the settings table goes here"), std::string::npos);
}

// A name read anywhere but in the table would be a setting no page lists.
TEST(SettingsTable, EveryNameTheLayerScriptsAndDocumentsUseIsARow) {
    const std::filesystem::path source = SOURCE_DIR;
    std::set<std::string> names = TableNames();
    // The last character may not be an underscore, so the bare prefix THREAD_DEMOS_, as in the
    // checks and patterns of this test, is not taken for a name.
    const std::regex used("THREAD_DEMOS_[A-Z0-9_]*[A-Z0-9]");
    int files = 0;
    auto scan = [&](const std::filesystem::path& file) {
        ++files;
        // The regex iterator refers to this string and does not copy it, so the text has to be a
        // local that outlives the loop.
        std::string text = ReadAll(file);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), used); it != std::sregex_iterator(); ++it)
            EXPECT_TRUE(names.contains(it->str()))
                << std::filesystem::relative(file, source).string() << " uses " << it->str()
                << ", which is not a row of the settings table (platform/kernel/settings.h)";
    };
    // A folder that does not exist makes the iterator throw, so a renamed one fails the test and
    // is not skipped in silence.
    for (const char* folder : {"platform", "tools", "scripts", "docs", "packaging", "Quillet", "TorvaneBug", "Torvane"})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source / folder)) {
            if (!entry.is_regular_file()) continue;
            std::string extension = entry.path().extension().string();
            if (extension == ".png" || extension == ".ico" || extension == ".res") continue;
            scan(entry.path());
        }
    scan(source / "README.md");
    // A scan that met hardly any files would pass with nothing checked; the count rules that out.
    EXPECT_GT(files, 50) << "the source tree was not found at " << SOURCE_DIR;
}

} // namespace

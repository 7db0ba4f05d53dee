// embedres as the build runs it: what it writes, and what it does with
// outputs it cannot write and inputs it cannot read.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = EMBEDRES_PATH;
const fs::path kRes = TORVANE_RES;
constexpr int kTimeoutMs = 30000;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Embedres : public testing::Test {
protected:
    void SetUp() override {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        // A folder of this process's own: two runs of the suite on one
        // machine would otherwise see each other's files.
        dir_ = fs::path(testing::TempDir()) / ("embedres_test-" + std::to_string(getpid())) / info->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        fs::remove_all(dir_);
        std::error_code notEmpty; // the folder goes with the last test of this process
        fs::remove(dir_.parent_path(), notEmpty);
    }

    ProcessResult Run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kTool};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult result = RunProcess(argv, "", kTimeoutMs);
        EXPECT_FALSE(result.timedOut) << "embedres did not end within " << kTimeoutMs << " ms";
        return result;
    }

    // The names in dir_, to see that nothing was left behind.
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

TEST_F(Embedres, WritesTheBytesAndTheirRegistrationAndLeavesAnUnchangedOutputAlone) {
    const fs::path out = dir_ / "out.cpp";
    ProcessResult first = Run({kRes.string(), out.string()});
    ASSERT_EQ(first.exitCode, 0) << first.output;
    std::string source = ReadText(out);
    EXPECT_NE(source.find("dialogs::RegisterResources(kResources, sizeof kResources, \"" +
                          kRes.filename().string() + "\")"),
              std::string::npos)
        << source.substr(0, 400);
    // One "0x.." per byte of the input.
    std::size_t bytes = 0;
    for (std::size_t at = source.find("0x"); at != std::string::npos; at = source.find("0x", at + 1)) ++bytes;
    EXPECT_EQ(bytes, fs::file_size(kRes));
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::others_read, fs::perms::others_read);

    const auto old = fs::last_write_time(out) - std::chrono::hours(1);
    fs::last_write_time(out, old);
    ProcessResult again = Run({kRes.string(), out.string()});
    ASSERT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(fs::last_write_time(out), old) << "an unchanged output was written again";
    EXPECT_EQ(Listing(), (std::vector<std::string>{"out.cpp"}));
}

// Outputs it must not or cannot write: a clear line, status 1, and no file
// left under the output's name or beside it.
TEST_F(Embedres, RefusesAnOutputThatIsNoRegularFile) {
    fs::create_directory(dir_ / "a-directory");
    struct Case {
        fs::path out;
        const char* message;
    } cases[] = {
        {dir_ / "a-directory", "it is not a regular file"},
        {"/dev/full", "it is not a regular file"},
        {dir_ / "no-such-dir" / "out.cpp", "cannot create a temporary file beside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out.string());
        ProcessResult result = Run({kRes.string(), c.out.string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.output.find("embedres: "), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "a-directory"));
    EXPECT_EQ(Listing(), (std::vector<std::string>{"a-directory"}));
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev"))
        EXPECT_NE(entry.path().filename().string().rfind("full.", 0), 0u) << "left in /dev: " << entry.path();
}

// A disk that fills while the output is written, as a file-size limit
// makes it: the old output stays whole and no partial file is left.
TEST_F(Embedres, AFullDiskLeavesTheOldOutputWholeAndNoPartialFile) {
    const fs::path out = dir_ / "out.cpp";
    std::ofstream(out) << "// the previous output\n";
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 4 && exec \"$0\" \"$@\"", kTool, kRes.string(),
                                     out.string()};
    ProcessResult result = RunProcess(argv, "", kTimeoutMs);
    ASSERT_FALSE(result.timedOut) << "embedres did not end within " << kTimeoutMs << " ms";
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("embedres: cannot write " + out.string() + ": File too large"), std::string::npos)
        << result.output;
    EXPECT_EQ(ReadText(out), "// the previous output\n");
    EXPECT_EQ(Listing(), (std::vector<std::string>{"out.cpp"}));
}

TEST_F(Embedres, RefusesInputsItCannotReadOrTheLibraryCouldNot) {
    std::string res = ReadText(kRes);
    std::ofstream(dir_ / "cut.res", std::ios::binary) << res.substr(0, res.size() - 3);
    std::ofstream(dir_ / "empty.res", std::ios::binary) << "";
    struct Case {
        fs::path in;
        const char* message;
    } cases[] = {
        {dir_ / "missing.res", "cannot open"},
        {dir_, "is not a regular file"},
        {dir_ / "empty.res", "it is empty"},
        {dir_ / "cut.res", "do not fit in the file"},
        // No writer ever comes: refused at once, not waited on.
        {dir_ / "fifo.res", "is not a regular file"},
    };
    ASSERT_EQ(mkfifo((dir_ / "fifo.res").c_str(), 0600), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.string());
        ProcessResult result = Run({c.in.string(), (dir_ / "out.cpp").string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output.rfind("embedres: ", 0), 0u) << result.output;
        EXPECT_NE(result.output.find(c.in.string()), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
    }
    ProcessResult usage = Run({kRes.string()});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.output.find("usage: embedres"), std::string::npos) << usage.output;
}

// An ending signal while the output is written: the tool ends by that
// signal and leaves no temporary file. The output is large, so the write
// lasts long enough to be caught in; were it caught too late (the tool
// already done), it is tried again with a larger one.
TEST_F(Embedres, EndedWhileWritingLeavesNoTemporaryFile) {
    std::string res = ReadText(kRes);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        bool caught = false;
        for (std::size_t padding = std::size_t{4} << 20; !caught && padding <= (std::size_t{256} << 20);
             padding *= 2) {
            // The programs' resources, then one entry of a type the tool
            // does not read, as large as wanted.
            std::string big = res;
            big.resize((big.size() + 3) & ~std::size_t{3}, '\0');
            const char header[32] = {0, 0, 0, 0, 32, 0, 0, 0, '\xff', '\xff', 99, 0, '\xff', '\xff', 1, 0};
            std::string head(header, sizeof header);
            for (int i = 0; i < 4; ++i) head[i] = static_cast<char>(padding >> (8 * i));
            big += head + std::string(padding, 'x');
            const fs::path in = dir_ / "big.res", out = dir_ / "out.cpp";
            std::ofstream(in, std::ios::binary) << big;

            pid_t tool = fork();
            if (tool == 0) {
                execl(kTool.c_str(), kTool.c_str(), in.c_str(), out.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            ASSERT_GT(tool, 0);
            // The temporary file appears once the source is generated.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
            bool writing = false;
            while (!writing && std::chrono::steady_clock::now() < deadline) {
                for (const std::string& name : Listing()) writing = writing || name.rfind("out.cpp.", 0) == 0;
                if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ASSERT_TRUE(writing) << "waited for the temporary file to appear";
            kill(tool, signal);
            int status = 0;
            ASSERT_EQ(waitpid(tool, &status, 0), tool);
            caught = WIFSIGNALED(status);
            if (caught) EXPECT_EQ(WTERMSIG(status), signal);
            else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
            EXPECT_EQ(Listing(), (caught ? std::vector<std::string>{"big.res"}
                                         : std::vector<std::string>{"big.res", "out.cpp"}));
            fs::remove(out);
        }
        EXPECT_TRUE(caught) << "the tool was never caught while writing";
    }
}

} // namespace

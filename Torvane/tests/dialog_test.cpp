// The dialog programs driven in-process, as a user drives them: buttons are
// clicked through the toolkit and the boxes' texts read back. Built once per
// program; TORVANE_GUARDED tells which. Writers never end and the record is
// process-global, so each test needs a process of its own (ctest runs them
// that way).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <resource.h>

#include "Torvane.h"
#include "TorvaneDlg.h"
#include "dialogs_testing.h"
#include "fixed_clock.h"
#include "texts.h"

namespace {

using namespace std::chrono_literals;
namespace test = dialogs::test;

constexpr bool kGuarded = TORVANE_GUARDED;

// The writers' pause, fixed through the calendar clock it is drawn from
// (see main), so that the tests take the same time at every hour.
constexpr int kPauseMs = 50;

// Ends the test process with a message when what it waits for never comes:
// a modal run or a snapshot that hangs cannot be failed any other way.
class Deadline {
public:
    Deadline(std::string what, std::chrono::seconds limit)
        : what_(std::move(what)), watcher_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "FAILED: gave up after %lld s waiting for %s\n",
                               static_cast<long long>(limit.count()), what_.c_str());
                  std::fflush(stderr);
                  _exit(1);
              }
          }) {}

    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        watcher_.join();
    }

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

// Waits for a condition that other threads make true; false after limit.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// Runs the program's instance start as the library's entry does; the dialog
// it runs is driven by drive while shown, then closed by its close box.
void RunProgram(const std::function<void(dialogs::Dialog&)>& drive) {
    bool shown = false;
    test::WhenDialogShown([&](dialogs::Dialog& dialog) {
        shown = true;
        drive(dialog);
        test::CloseWithCloseBox(dialog);
    });
    Deadline deadline("the dialog to be shown, driven and closed", 150s);
    EXPECT_FALSE(g_app.InitInstance());
    EXPECT_TRUE(shown) << "the dialog was never shown";
}

// The edit boxes in member order, from the binding table.
const std::vector<int> kMemberBoxes = kGuarded
    ? std::vector<int>{1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1009, 1010}
    : std::vector<int>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009};

Member& MemberNumber(int n) {
    Member* members[] = {&SharedRecord.membro1, &SharedRecord.membro2, &SharedRecord.membro3,
                         &SharedRecord.membro4, &SharedRecord.membro5, &SharedRecord.membro6,
                         &SharedRecord.membro7, &SharedRecord.membro8, &SharedRecord.membro9,
                         &SharedRecord.membro10};
    return *members[n - 1];
}

std::vector<std::string> BoxTexts(dialogs::Dialog& dialog) {
    std::vector<std::string> texts;
    for (int id : kMemberBoxes) {
        dialogs::Window* box = dialog.GetDlgItem(id);
        texts.push_back(box ? box->GetWindowText() : "<no box " + std::to_string(id) + ">");
    }
    return texts;
}

// One press of Show Data; the ten texts in member order.
std::vector<std::string> Snapshot(dialogs::Dialog& dialog) {
    Deadline deadline("Show Data to finish its snapshot (a starved reader?)", 60s);
    test::ClickButton(dialog, IDC_SHOW_DATA);
    return BoxTexts(dialog);
}

std::set<LONG> NonZeroIds(const std::vector<std::string>& texts) {
    std::set<LONG> ids;
    for (const std::string& text : texts)
        if (LONG id = static_cast<LONG>(std::stol(text)); id != 0) ids.insert(id);
    return ids;
}

// Presses Create Thread; the id of the writer it started (0 if none).
DWORD StartWriter(dialogs::Dialog& dialog) {
    std::vector<DWORD> before = test::RunningWorkerIds();
    test::ClickButton(dialog, IDC_CREATE_THREAD);
    for (DWORD id : test::RunningWorkerIds())
        if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    return 0;
}

void ExpectNoWriterYet() {
    ASSERT_TRUE(test::RunningWorkerIds().empty())
        << "writers from an earlier test still run: run one test per process (ctest does)";
}

std::vector<std::string> g_boxTexts;
std::vector<std::string> g_boxCaptions;

void RecordMessageBoxes() {
    g_boxTexts.clear();
    g_boxCaptions.clear();
    test::AnswerMessageBoxes([](const std::string& text, const std::string& caption, UINT) {
        g_boxTexts.push_back(text);
        g_boxCaptions.push_back(caption);
        return IDOK;
    });
}

TEST(Dialog, ShowDataBeforeAnyWriterShowsZeroInEveryBox) {
    ExpectNoWriterYet();
    RunProgram([](dialogs::Dialog& dialog) {
        EXPECT_EQ(BoxTexts(dialog), std::vector<std::string>(10, "")) << "boxes start empty";
        EXPECT_EQ(Snapshot(dialog), std::vector<std::string>(10, "0"));
    });
}

TEST(Dialog, EveryLabelHasTheBoxOfTheBindingTableBesideIt) {
    ExpectNoWriterYet();
    // Which member the box beside each label shows.
    struct Row {
        const char* label;
        int member;
    };
    const std::vector<Row> rows = kGuarded
        ? std::vector<Row>{{"Membro1:", 1}, {"Membro2:", 2}, {"Membro3:", 3}, {"Membro4:", 4},
                           {"Membro5:", 5}, {"Membro6:", 6}, {"Membro7:", 7}, {"Membro8:", 8},
                           {"Membro9:", 9}, {"Membro10:", 10}}
        : std::vector<Row>{{"Membro1:", 1}, {"Membro2:", 2}, {"Membro3:", 3}, {"Membro4:", 4},
                           {"Membro5:", 5}, {"Membro6:", 9}, {"Membro7:", 8}, {"Membro8:", 7},
                           {"Membro9:", 10}, {"Membro10:", 6}};
    for (int n = 1; n <= 10; ++n) MemberNumber(n) = 1000 * n + n; // distinct values
    RunProgram([&](dialogs::Dialog& dialog) {
        Snapshot(dialog);
        for (const Row& row : rows) {
            int box = test::ItemBesideLabel(dialog, row.label);
            ASSERT_NE(box, 0) << "no box beside " << row.label;
            EXPECT_EQ(dialog.GetDlgItem(box)->GetWindowText(), std::to_string(1000 * row.member + row.member))
                << "box " << box << " beside " << row.label;
        }
        // And the boxes by id, in member order.
        for (int n = 1; n <= 10; ++n)
            EXPECT_EQ(dialog.GetDlgItem(kMemberBoxes[n - 1])->GetWindowText(), std::to_string(1001 * n));
    });
}

TEST(Dialog, IdsOf2To31AndAboveShowAsNegativeTextThatFitsTheBox) {
    ExpectNoWriterYet();
    // Thread ids are unsigned; the members keep their bit pattern.
    const std::vector<std::pair<DWORD, std::string>> values = {
        {0x80000000u, "-2147483648"}, {0xFFFFFFFFu, "-1"},        {0x80000001u, "-2147483647"},
        {0x7FFFFFFFu, "2147483647"},  {0xFFFFFFFEu, "-2"},        {0xC0000000u, "-1073741824"},
        {1u, "1"},                    {0x80000000u, "-2147483648"}, {0x80000000u, "-2147483648"},
        {0x80000000u, "-2147483648"},
    };
    for (int n = 1; n <= 10; ++n) MemberNumber(n) = static_cast<LONG>(values[n - 1].first);
    RunProgram([&](dialogs::Dialog& dialog) {
        std::vector<std::string> shown = Snapshot(dialog);
        for (int n = 1; n <= 10; ++n) {
            EXPECT_EQ(shown[n - 1], values[n - 1].second) << "membro" << n;
            EXPECT_TRUE(test::ItemShowsWholeText(dialog, kMemberBoxes[n - 1]))
                << "\"" << shown[n - 1] << "\" does not fit box " << kMemberBoxes[n - 1];
        }
    });
}

TEST(Dialog, WhileMinimisedTheIconIsDrawnCentredInTheClientArea) {
    struct Case {
        int width, height;
        int x, y;
    };
    const Case cases[] = {{36, 36, 2, 2}, {37, 35, 3, 2}, {33, 32, 1, 0}, {32, 32, 0, 0}};
    std::vector<std::tuple<int, int, HICON>> drawn;
    test::ObserveIconDrawing([&](int x, int y, HICON icon) { drawn.emplace_back(x, y, icon); });
    RunProgram([&](dialogs::Dialog& dialog) {
        HICON appIcon = g_app.LoadIcon(IDR_MAINFRAME);
        ASSERT_NE(appIcon, nullptr);

        test::Repaint(dialog);
        EXPECT_TRUE(drawn.empty()) << "a window that is not minimised paints no icon";

        test::ShowMinimized(dialog);
        ASSERT_TRUE(dialog.IsIconic());
        for (const Case& c : cases) {
            drawn.clear();
            test::SetClientSize(dialog, c.width, c.height);
            test::Repaint(dialog);
            ASSERT_EQ(drawn.size(), 1u) << c.width << " x " << c.height;
            EXPECT_EQ(std::get<0>(drawn[0]), c.x) << c.width << " x " << c.height;
            EXPECT_EQ(std::get<1>(drawn[0]), c.y) << c.width << " x " << c.height;
            EXPECT_EQ(std::get<2>(drawn[0]), appIcon);
        }
        EXPECT_EQ(dialog.SendMessage(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(appIcon));
    });
    test::ObserveIconDrawing(nullptr);
}

TEST(Dialog, AWriterThatCannotStartIsReportedAndTheDialogGoesOn) {
    ExpectNoWriterYet();
    RecordMessageBoxes();
    RunProgram([](dialogs::Dialog& dialog) {
        test::FailNextThreadStart(ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(StartWriter(dialog), 0u);
        ASSERT_EQ(g_boxTexts.size(), 1u);
        EXPECT_EQ(g_boxTexts[0], "Erro ao criar thread: 8");
        EXPECT_EQ(g_boxCaptions[0], g_app.GetAppName());
        EXPECT_TRUE(test::RunningWorkerIds().empty()) << "no writer is added";

        // The dialog goes on: the next press starts a writer, Show Data works.
        DWORD writer = StartWriter(dialog);
        EXPECT_NE(writer, 0u);
        EXPECT_EQ(test::RunningWorkerIds().size(), 1u);
        EXPECT_EQ(g_boxTexts.size(), 1u);
        std::set<LONG> ids = NonZeroIds(Snapshot(dialog));
        EXPECT_TRUE(ids.empty() || ids == std::set<LONG>{static_cast<LONG>(writer)});
    });
    test::AnswerMessageBoxes(nullptr);
}

// Template 102 as the tests draw it, in pixels: DejaVu Sans 8, the one face
// the tests have (for "MS Sans Serif"), has base units 7 x 13. The controls
// in template order: the left column, the right one, the buttons. TorvaneBug
// has its right column in another order, its rows a pixel or two apart.
constexpr int kClientWidth = 427, kClientHeight = 244;
struct Place {
    const char* what;
    int left, top, width, height;
};
const Place kLeftColumn[] = {
    {"Membro1:", 28, 23, 61, 18},  {"IDC_MEMBRO1", 89, 20, 88, 20},
    {"Membro2:", 28, 59, 61, 18},  {"IDC_MEMBRO2", 89, 55, 88, 20},
    {"Membro3:", 28, 94, 61, 18},  {"IDC_MEMBRO3", 89, 91, 88, 20},
    {"Membro4:", 28, 130, 61, 18}, {"IDC_MEMBRO4", 89, 127, 88, 20},
    {"Membro5:", 28, 166, 61, 18}, {"IDC_MEMBRO5", 89, 163, 88, 20},
};
const std::vector<Place> kRightColumn = kGuarded ? std::vector<Place>{
    {"Membro6:", 236, 26, 61, 18},   {"IDC_MEMBRO6", 305, 23, 88, 20},
    {"Membro7:", 236, 59, 61, 18},   {"IDC_MEMBRO7", 305, 55, 88, 20},
    {"Membro8:", 233, 94, 61, 18},   {"IDC_MEMBRO8", 305, 91, 88, 20},
    {"Membro9:", 236, 130, 61, 18},  {"IDC_MEMBRO9", 305, 127, 88, 20},
    {"Membro10:", 236, 166, 61, 18}, {"IDC_MEMBRO10", 305, 163, 88, 20},
} : std::vector<Place>{
    {"Membro10:", 236, 166, 61, 18}, {"IDC_MEMBRO6", 305, 164, 88, 20},
    {"Membro8:", 236, 94, 61, 18},   {"IDC_MEMBRO7", 305, 93, 88, 20},
    {"Membro7:", 236, 59, 61, 18},   {"IDC_MEMBRO8", 305, 57, 88, 20},
    {"Membro6:", 236, 24, 61, 18},   {"IDC_MEMBRO9", 305, 21, 88, 20},
    {"Membro9:", 236, 130, 61, 18},  {"IDC_MEMBRO10", 305, 128, 88, 20},
};
const Place kButtons[] = {
    {"&Criar Thread", 28, 197, 88, 23},
    {"&Exibir Dados", 121, 197, 88, 23},
};

std::vector<Place> TemplatePlaces() {
    std::vector<Place> places(std::begin(kLeftColumn), std::end(kLeftColumn));
    places.insert(places.end(), kRightColumn.begin(), kRightColumn.end());
    places.insert(places.end(), std::begin(kButtons), std::end(kButtons));
    return places;
}

TEST(Dialog, TheWindowIsBuiltFromTemplate102) {
    const dialogs::DialogTemplate* dialogTemplate = dialogs::FindDialogTemplate(IDD_TORVANE_DIALOG);
    ASSERT_NE(dialogTemplate, nullptr);
    RunProgram([&](dialogs::Dialog& dialog) {
        EXPECT_EQ(dialog.GetWindowText(), kGuarded ? "Torvane" : "TorvaneBug");
        EXPECT_TRUE(test::HasWindowIcon(dialog));

        dialogs::Rect client;
        dialog.GetClientRect(&client);
        EXPECT_EQ(client.Width(), kClientWidth);
        EXPECT_EQ(client.Height(), kClientHeight);
        std::vector<dialogs::Rect> places = test::ItemRects(dialog);
        const std::vector<Place> wanted = TemplatePlaces();
        ASSERT_EQ(places.size(), wanted.size());
        for (std::size_t i = 0; i < places.size(); ++i) {
            const Place& want = wanted[i];
            EXPECT_EQ(places[i].left, want.left) << want.what;
            EXPECT_EQ(places[i].top, want.top) << want.what;
            EXPECT_EQ(places[i].Width(), want.width) << want.what;
            EXPECT_EQ(places[i].Height(), want.height) << want.what;
        }

        std::vector<int> tabStops;
        for (int i = 0; i < dialogTemplate->controlCount; ++i) {
            const dialogs::ControlTemplate& control = dialogTemplate->controls[i];
            if (control.id != -1 && (control.style & WS_TABSTOP)) tabStops.push_back(control.id);
        }
        EXPECT_EQ(tabStops.size(), 12u);
        EXPECT_EQ(test::TabOrder(dialog), tabStops);
        EXPECT_EQ(dialog.GetDlgItem(IDC_CREATE_THREAD)->GetWindowText(), "&Criar Thread");
        EXPECT_EQ(dialog.GetDlgItem(IDC_SHOW_DATA)->GetWindowText(), "&Exibir Dados");
    });
}

// As the platform's dialog manager does on a mnemonic: the button takes the
// focus and its command comes at once, one per press, held keys' repeats
// included. Enter then presses the focused button, not the default one.
TEST(Dialog, EveryMnemonicPressesItsButtonAtOnceAndFocusesItForEnter) {
    ExpectNoWriterYet();
    RunProgram([](dialogs::Dialog& dialog) {
        ASSERT_EQ(test::FocusedItemId(dialog), kMemberBoxes[0]);
        test::PressAltKey(dialog, 'e');
        EXPECT_EQ(BoxTexts(dialog), std::vector<std::string>(10, "0")) << "Alt+E showed no data at once";
        EXPECT_EQ(test::FocusedItemId(dialog), IDC_SHOW_DATA);

        constexpr std::size_t kPresses = 20;
        for (std::size_t i = 0; i < kPresses; ++i) test::PressAltKey(dialog, 'c');
        EXPECT_EQ(test::RunningWorkerIds().size(), kPresses) << "writers after " << kPresses << " Alt+C";
        for (std::size_t i = 0; i < kPresses; ++i) test::PressAltKey(dialog, 'C', true);
        EXPECT_EQ(test::RunningWorkerIds().size(), 2 * kPresses) << "writers after Alt+C held";
        EXPECT_EQ(test::FocusedItemId(dialog), IDC_CREATE_THREAD);

        test::PressKey(dialog, VK_RETURN);
        EXPECT_EQ(test::RunningWorkerIds().size(), 2 * kPresses + 1) << "Enter did not press Create Thread";
        EXPECT_TRUE(test::IsShown(dialog)) << "Enter on a focused button ended the dialog";
    });
}

enum class Ending { CloseBox, Escape, EnterInABox };

class DialogEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(DialogEnding, EndsTheRunWhileWritersRun) {
    RunProgram([](dialogs::Dialog& dialog) {
        StartWriter(dialog);
        StartWriter(dialog);
        switch (GetParam()) {
        case Ending::CloseBox: test::CloseWithCloseBox(dialog); break;
        case Ending::Escape: test::PressKey(dialog, VK_ESCAPE); break;
        case Ending::EnterInABox: test::PressKey(dialog, VK_RETURN); break;
        }
        EXPECT_FALSE(test::IsShown(dialog)) << "the dialog is still shown";
    });
    EXPECT_EQ(test::RunningWorkerIds().size(), 2u) << "writers run until the process ends";
}

INSTANTIATE_TEST_SUITE_P(Dialog, DialogEnding,
                         ::testing::Values(Ending::CloseBox, Ending::Escape, Ending::EnterInABox),
                         [](const ::testing::TestParamInfo<Ending>& param) {
                             switch (param.param) {
                             case Ending::CloseBox: return std::string("CloseBox");
                             case Ending::Escape: return std::string("Escape");
                             case Ending::EnterInABox: return std::string("EnterInABox");
                             }
                             return std::string("Unknown");
                         });

TEST(Dialog, TheHelpCommandGoesToTheLibrarysHelpHandler) {
    RecordMessageBoxes();
    RunProgram([](dialogs::Dialog& dialog) {
        test::PressKey(dialog, VK_F1);
        dialog.SendMessage(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
        EXPECT_EQ(g_boxTexts, std::vector<std::string>(2, "No help is available for this program."));
        EXPECT_TRUE(test::IsShown(dialog));
    });
    test::AnswerMessageBoxes(nullptr);
}

TEST(Dialog, ADialogThatRunsCannotBeRunAgainFromInsideItsRun) {
    RunProgram([](dialogs::Dialog& dialog) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(dialog.DoModal(), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        EXPECT_TRUE(test::IsShown(dialog)) << "the run goes on";
    });
}

#if TORVANE_GUARDED

TEST(Torvane, EverySnapshotShowsOneWritersIdTenTimesAndEverySnapshotCompletes) {
    ExpectNoWriterYet();
    RunProgram([](dialogs::Dialog& dialog) {
        for (int i = 0; i < 3; ++i) ASSERT_NE(StartWriter(dialog), 0u);
        std::vector<DWORD> writers = test::RunningWorkerIds();
        ASSERT_TRUE(WaitUntil([] { return SharedRecord.membro10 != 0; }, 10s))
            << "no writer finished a stamping";
        for (int i = 0; i < 6; ++i) {
            std::vector<std::string> shown = Snapshot(dialog);
            std::set<std::string> distinct(shown.begin(), shown.end());
            ASSERT_EQ(distinct.size(), 1u) << "snapshot " << i << ": " << Joined(shown);
            LONG id = static_cast<LONG>(std::stol(shown[0]));
            EXPECT_NE(std::find(writers.begin(), writers.end(), static_cast<DWORD>(id)), writers.end())
                << "snapshot " << i << " shows " << id << ", no writer's id";
        }
    });
}

#else

// A mixed snapshot: ids of two or more writers side by side.
//
// Each attempt forces the interleaving instead of hoping for it. Writer A
// is started and we wait until it has written membro8 (its third burst;
// its next first burst follows at once). A now sleeps: it writes membro5..7
// after its pause P and membro1..4 and membro8..10 again only after 2P.
// Writer B is started at once and writes membro1..4 first thing. From B's
// first burst until 2P after A's third burst, membro1..4 hold B and
// membro8..10 hold A (B reaches membro8 only after its own two pauses), so a
// snapshot taken then is mixed. We take it as soon as membro1 shows B.
//
// The attempt fails only when the test thread is held up for about 2P
// between seeing A's third burst and reading membro8 in the snapshot, or
// when older writers of earlier attempts overwrite all of both groups in
// between. P is the same for all writers within a second (srand(time));
// here the clock is fixed so that P is kPauseMs (50 ms) for every writer,
// and a hold-up of 100 ms is rare. (At the hours when P is near 0 the
// writers stamp without pause, each of its Sleeps adds the timer's own
// jitter, and a snapshot of ten separate reads with window updates between
// them still interleaves with two or more running writers.) We take no
// attempt to succeed with more than probability 1/2,
// and attempts are spaced apart (97 ms, unrelated to any pause) so that
// their timing is independent: 24 attempts all fail with probability at
// most 2^-24 < 1e-7. A run normally stops at the first attempt.
TEST(TorvaneBug, AMixedSnapshotAppearsWithTwoOrMoreWriters) {
    ExpectNoWriterYet();
    RunProgram([](dialogs::Dialog& dialog) {
        constexpr int kAttempts = 24;
        std::vector<std::string> last;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            DWORD a = StartWriter(dialog);
            ASSERT_NE(a, 0u);
            // Missed only when another writer overwrites membro8 at once.
            WaitUntil([a] { return SharedRecord.membro8 == static_cast<LONG>(a); }, 3s);
            DWORD b = StartWriter(dialog);
            ASSERT_NE(b, 0u);
            WaitUntil([b] { return SharedRecord.membro1 == static_cast<LONG>(b); }, 3s);
            last = Snapshot(dialog);
            if (NonZeroIds(last).size() >= 2) return;
            std::this_thread::sleep_for(97ms);
        }
        ADD_FAILURE() << "no mixed snapshot in " << kAttempts << " attempts; last: " << Joined(last);
    });
}

#endif

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kernel_test::FixCalendarTime(kernel_test::CalendarTimeForPause(kPauseMs));
    dialogs::test::StartOffscreenToolkit(argc, argv);
    dialogs::test::EndProcess(RUN_ALL_TESTS());
}

// The panel over a socket pair, offscreen: the decision block it shows, the
// answers its keys and buttons send, lines it must survive, and its ends
// (closing the window, the program's end of the socket closing). Then the
// program itself, started with its socket as fd 3.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <cstdlib>
#include <string>
#include <vector>

#include "panel_window.h"

// Most tests drive a real panel window and the far end of its socket from one thread, so every
// wait here also runs the Qt event loop; a plain blocking read or write would leave the panel no
// chance to answer. A Peer holds the test's end, and Shown joins it to a window, greets it and
// brings it to a first decision. The Session tests feed protocol lines straight into the parser,
// with no window or socket. The last group starts the built program through StartPanel and
// collects its exit status and standard error through Finish.
extern char** environ;

namespace {

using panel::Answer;
using panel::PanelWindow;
using panel::Session;
using panel::Translations;

// An upper bound, not a delay: the waits that use it return as soon as their condition holds, so
// only a failing test spends the whole time.
constexpr int kWaitMs = 5000;

// The layer's end of the socket.
class Peer {
public:
    Peer() {
        int ends[2];
        // Aborts because a constructor cannot use the ASSERT macros, which return from the
        // function they stand in.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
        mine_ = ends[0];
        theirs_ = ends[1];
    }
    ~Peer() { Close(); }
    // Hands the descriptor over for good: theirs_ becomes -1 and Close never touches it, so
    // whoever takes it has to close it. A second call returns -1.
    int TakeTheirs() { return std::exchange(theirs_, -1); }
    // May be called more than once: a test closes early to play the program's exit, and the
    // destructor then finds -1 and does nothing.
    void Close() {
        if (mine_ >= 0) close(mine_);
        mine_ = -1;
    }

    // The panel reads on this thread: while the socket is full it runs.
    void Send(const std::string& text) {
        std::size_t sent = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (sent < text.size()) {
            // MSG_DONTWAIT keeps a full socket from blocking the one thread that could empty it.
            // MSG_NOSIGNAL turns a vanished reader into an error, which the check below reports,
            // where SIGPIPE would kill the whole test run. A send may take only part of the text,
            // so the loop goes on from `sent`; an empty text sends nothing at all.
            ssize_t done = send(mine_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (done < 0 && errno == EAGAIN) {
                // The deadline is set once for the whole text and is not renewed by progress. A
                // failed ASSERT leaves only Send, so the calling test goes on to its own checks.
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the panel read nothing for " << kWaitMs << " ms";
                QCoreApplication::processEvents();
                continue;
            }
            ASSERT_GT(done, 0) << "the panel's end of the socket is gone";
            sent += static_cast<std::size_t>(done);
        }
    }

    // The next line the panel sends, running the panel's events meanwhile;
    // "<eof>" when it closed its end, "<none>" when nothing came in time.
    std::string Line(int waitMs = kWaitMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            // Buffered lines are served before the socket is looked at. If "pick\t1\nundo\n"
            // arrives in one piece, this call returns "pick\t1" and the next one "undo" without
            // reading again.
            if (std::size_t end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            // Comes after the buffer search, so that complete lines received before the close are
            // still returned first. An unfinished last line is never returned.
            if (eof_) return "<eof>";
            if (std::chrono::steady_clock::now() > deadline) return "<none>";
            QCoreApplication::processEvents();
            pollfd ready{mine_, POLLIN, 0};
            // The short timeout hands control back to the panel's events every 5 ms. A hang-up
            // also makes poll return 1; recv then gives 0 and sets eof_.
            if (poll(&ready, 1, 5) == 1) {
                char chunk[256];
                ssize_t got = recv(mine_, chunk, sizeof chunk, 0);
                if (got <= 0) eof_ = true;
                else buffer_.append(chunk, static_cast<std::size_t>(got));
            }
        }
    }

private:
    int mine_ = -1, theirs_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

// A decision in TorvaneBug: writer t2 has stamped members 1-4, writer t3
// members 5-10; the snapshot and t2's next stamping are the choices.
std::string Block(int step, int defaultChoice = 2) {
    std::string block = "step\t" + std::to_string(step) + "\t1000.250\n"
                        "thread\tui\tenabled\tExibir Dados copies the members into the boxes\n"
                        "thread\tt2\tenabled\twakes from Sleep(133) in WriterThread, then stamps members 5–7\n"
                        "thread\tt3\tblocked\tSleep(133) in WriterThread, until 1001.200\n"
                        "choice\t1\tui\tExibir Dados copies the members into the boxes\n"
                        "choice\t2\tt2\twakes from Sleep(133) in WriterThread, then stamps members 5–7\n";
    // Members 1 to 4 carry id 2 and writer t2, the rest id 3 and writer t3: i = 4 gives
    // "member\t4\t2\tt2" and i = 5 gives "member\t5\t3\tt3".
    for (int i = 1; i <= 10; ++i) block += "member\t" + std::to_string(i) + (i <= 4 ? "\t2\tt2\n" : "\t3\tt3\n");
    return block + "ask\t" + std::to_string(defaultChoice) + "\n";
}

QString Text(PanelWindow& window, const char* name) {
    auto* label = window.findChild<QLabel*>(name);
    // A missing label yields a text such as "<no heading>", so a comparison fails with a readable
    // message instead of a crash on a null pointer.
    return label ? label->text() : QString("<no %1>").arg(name);
}

QColor Background(PanelWindow& window, const QString& name) {
    auto* label = window.findChild<QLabel*>(name);
    // A missing label yields an invalid colour, which equals none of the colours the tests expect.
    return label ? label->palette().color(QPalette::Window) : QColor();
}

// A panel that has been greeted and shows step `step`.
struct Shown {
    // Has to be declared before `window`, whose initializer takes the other end from it. Members
    // are destroyed in reverse order, so the window goes while this end of the socket is still
    // open.
    Peer peer;
    PanelWindow window{peer.TakeTheirs()};

    // The order is the protocol's: hello, the panel's "ready", then the first block. Reading
    // "ready" here also means that the first Line call in a test returns the answer to its own key
    // or button.
    explicit Shown(int step = 5) {
        window.show();
        peer.Send("hello\tTorvaneBug\t1\n");
        EXPECT_EQ(peer.Line(), "ready");
        Ask(step);
    }
    void Ask(int step) {
        peer.Send(Block(step));
        // asking() is tested first because shown() is empty until a block has been shown.
        // Successive calls need different step numbers: with the number already on screen the wait
        // could end before the new block was read.
        bool shown = QTest::qWaitFor([&] { return window.session().asking() &&
                                              window.session().shown()->step == step; }, kWaitMs);
        EXPECT_TRUE(shown) << "step " << step << " was not shown within " << kWaitMs << " ms";
    }
};

TEST(Panel, ShowsTheDecisionWithItsChoicesAndTheRecordInTheWritersColours) {
    Shown panel;
    PanelWindow& window = panel.window;
    EXPECT_EQ(window.windowTitle(), "TorvaneBug: be the scheduler");
    EXPECT_TRUE(Text(window, "heading").contains("Step 5")) << Text(window, "heading").toStdString();
    EXPECT_TRUE(Text(window, "heading").contains("1000.250 ms"));

    EXPECT_NE(window.findChild<QPushButton*>("choice1"), nullptr);
    EXPECT_NE(window.findChild<QPushButton*>("choice2"), nullptr);
    EXPECT_EQ(window.findChild<QPushButton*>("choice3"), nullptr);
    EXPECT_EQ(Text(window, "choiceText1"), "ui: Exibir Dados copies the members into the boxes");
    EXPECT_TRUE(Text(window, "choiceText2").startsWith("t2: wakes from Sleep(133) in WriterThread, then stamps members 5–7"));
    EXPECT_TRUE(Text(window, "choiceText2").contains("default")) << "the default is not marked";
    EXPECT_FALSE(Text(window, "choiceText1").contains("default"));
    EXPECT_EQ(Text(window, "thread3"), "t3");

    // t2 is the first writer the record showed, t3 the second: the first two
    // colours of the trace picture.
    for (int i = 1; i <= 10; ++i) {
        QString name = QString("member%1").arg(i);
        // A member's label holds its number above its id, for example "4\n2" for member 4 and
        // "5\n3" for member 5.
        EXPECT_EQ(Text(window, name.toUtf8()), QString("%1\n%2").arg(i).arg(i <= 4 ? 2 : 3));
        EXPECT_EQ(Background(window, name), QColor(i <= 4 ? "#1f77b4" : "#ff7f0e")) << "member " << i;
    }
    EXPECT_EQ(Background(window, "legend:t2"), QColor("#1f77b4"));
    EXPECT_EQ(Background(window, "legend:t3"), QColor("#ff7f0e"));
    // Label names are "legend:" plus the writer's name, so the bare prefix would be the entry for
    // members without a writer.
    EXPECT_EQ(window.findChild<QLabel*>("legend:"), nullptr) << "no member is without a writer";
}

// The reader's language: pt_BR's translation, which Portuguese of another
// country get too; English where there is none.
TEST(Panel, SpeaksTheReadersLanguageWhereItHasATranslation) {
    struct Case {
        const char* locale;
        bool translated;
        const char* clock; // the block's 1000.250, as the reader writes numbers
    };
    for (Case c : {Case{"pt_BR", true, "1.000,250 ms"}, Case{"pt_PT", true, nullptr},
                   Case{"en_GB", false, "1,000.250 ms"}, Case{"C", false, "1000.250 ms"}}) {
        // Declared before the panel, so that the window is built with the translation in place and
        // is destroyed before it.
        Translations translations;
        // The first directory does not exist, so the Portuguese cases pass only if Install goes on
        // to the second one.
        EXPECT_EQ(translations.Install(QLocale(c.locale), {"/nonexistent", PANEL_TRANSLATIONS_DIR}), c.translated)
            << c.locale;
        Shown panel;
        if (c.clock != nullptr) {
            EXPECT_TRUE(Text(panel.window, "heading").endsWith(c.clock))
                << c.locale << ": " << Text(panel.window, "heading").toStdString();
        }
        QPushButton* defaultButton = panel.window.findChild<QPushButton*>("default");
        ASSERT_NE(defaultButton, nullptr);
        if (!c.translated) {
            EXPECT_EQ(defaultButton->text(), "Default (Space)") << c.locale;
            continue;
        }
        EXPECT_EQ(panel.window.windowTitle(), "TorvaneBug: você é o escalonador") << c.locale;
        EXPECT_EQ(defaultButton->text(), "Padrão (Espaço)");
        EXPECT_TRUE(Text(panel.window, "heading").startsWith("Passo 5")) << Text(panel.window, "heading").toStdString();
        EXPECT_TRUE(Text(panel.window, "choiceText2").endsWith("(padrão: Espaço)"));
        // A state is a protocol word, shown in the reader's words.
        int blocked = 0;
        // Adds one for each label with exactly this text. Of the block's three threads only t3 is
        // blocked, so a count of 1 also shows that the enabled ones were not given the word.
        for (QLabel* label : panel.window.findChildren<QLabel*>()) blocked += label->text() == "bloqueada";
        EXPECT_EQ(blocked, 1) << "t3's state";
    }
}

// The panel gives writers the colours of the one table the pictures and
// the page read, by virtual name: t2 the first, t9 the first again.
TEST(Panel, WritersHaveTheTablesColoursByTheirVirtualNames) {
    std::ifstream table(WRITER_COLOURS_PATH);
    std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    std::size_t list = text.find("\"writers\"");
    ASSERT_NE(list, std::string::npos) << WRITER_COLOURS_PATH << " has no writers";
    std::vector<std::string> colours;
    // Collects the seven characters of each "#rrggbb" between "writers" and the first closing
    // bracket after it, so colours listed later in the file are left out. The npos test comes
    // first because npos would otherwise be compared as a position.
    for (std::size_t at = text.find('#', list); at != std::string::npos && at < text.find(']', list);
         at = text.find('#', at + 1))
        colours.push_back(text.substr(at, 7));
    // Besides tying the table to the panel's own array, this rules out an empty list, by whose
    // size the loop below divides.
    ASSERT_EQ(colours.size(), std::size(panel::kWriterColours));
    Shown panel;
    // Runs two names past the end of the list to check the wrap-around. With seven colours, i = 7
    // is t9 and 7 % 7 = 0 gives the first colour, and i = 8 is t10 with the second.
    for (std::size_t i = 0; i < colours.size() + 2; ++i) {
        std::string name = "t" + std::to_string(i + 2);
        EXPECT_EQ(panel.window.ColourOf(name), QColor(colours[i % colours.size()].c_str())) << name;
    }
    std::size_t none = text.find('#', text.find("\"no writer\""));
    EXPECT_EQ(panel.window.ColourOf("ui"), QColor(text.substr(none, 7).c_str()));
    // A name has to match as a whole: starting with "t" and a digit is not enough to get a
    // writer's colour.
    EXPECT_EQ(panel.window.ColourOf("t1x"), QColor(panel::kNoWriterColour));
}

TEST(Panel, AWriterKeepsItsColourForTheWholeSession) {
    Shown panel;
    // t3 alone, then t2 alone, then nobody's: the colours stay as first given.
    std::string onlyT3 = "step\t6\t1001.000\nchoice\t1\tt3\tstamps members 1–4\n";
    for (int i = 1; i <= 10; ++i) onlyT3 += "member\t" + std::to_string(i) + "\t3\tt3\n";
    panel.peer.Send(onlyT3 + "ask\t1\n");
    // Waiting on the step alone is enough here, since Shown has already put step 5 on the screen
    // and shown() is therefore set.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.window.session().shown()->step == 6; }, kWaitMs));
    // t3 is now the only writer in the record and still has the second colour, so colours do not
    // depend on who appears in the current block.
    EXPECT_EQ(Background(panel.window, "member1"), QColor("#ff7f0e"));
    EXPECT_EQ(panel.window.findChild<QLabel*>("legend:t2"), nullptr) << "t2's id is in no member";

    std::string zeros = "step\t7\t0.000\nchoice\t1\tui\tstarts\n";
    // The writer field is empty but its tab stays, as in "member\t1\t0\t", which keeps the number
    // of fields the same as for a written member.
    for (int i = 1; i <= 10; ++i) zeros += "member\t" + std::to_string(i) + "\t0\t\n";
    panel.peer.Send(zeros + "ask\t1\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.window.session().shown()->step == 7; }, kWaitMs));
    EXPECT_EQ(Background(panel.window, "member1"), QColor(panel::kNoWriterColour));
    EXPECT_EQ(Background(panel.window, "legend:"), QColor(panel::kNoWriterColour));
    EXPECT_EQ(panel.window.ColourOf("t2"), QColor("#1f77b4"));
    EXPECT_EQ(panel.window.ColourOf("t3"), QColor("#ff7f0e"));
}

TEST(Panel, EachKeyAndButtonSendsItsAnswerOncePerDecision) {
    struct Case {
        const char* what;
        std::function<void(PanelWindow&)> press;
        const char* line;
    };
    // The returned function captures the key by value because it runs long after this call has
    // ended. The one below keeps only a pointer, which is fine for the string literals passed to
    // it.
    auto key = [](Qt::Key k) { return [k](PanelWindow& w) { QTest::keyClick(&w, k); }; };
    auto button = [](const char* name) {
        return [name](PanelWindow& w) { w.findChild<QPushButton*>(name)->click(); };
    };
    const Case cases[] = {
        {"key 1", key(Qt::Key_1), "pick\t1"},
        {"key 2", key(Qt::Key_2), "pick\t2"},
        {"Space", key(Qt::Key_Space), "default"},
        {"r", key(Qt::Key_R), "free"},
        {"c", key(Qt::Key_C), "to-choice"},
        {"s", key(Qt::Key_S), "to-snapshot"},
        {"u", key(Qt::Key_U), "undo"},
        {"Backspace", key(Qt::Key_Backspace), "undo"},
        {"button 1", button("choice1"), "pick\t1"},
        {"button 2", button("choice2"), "pick\t2"},
        {"the default's button", button("default"), "default"},
        {"the free run's button", button("free"), "free"},
        {"the next choice's button", button("toChoice"), "to-choice"},
        {"the next snapshot's button", button("toSnapshot"), "to-snapshot"},
        {"the undo button", button("undo"), "undo"},
    };
    // Starts at step 2 because undo needs an earlier step; at step 1 the panel refuses it, as the
    // next test shows.
    Shown panel(2);
    int step = 2;
    // Each case uses up two decisions. The first takes the press and its repeat, the second takes
    // a Space that shows whether the repeat sent anything, and the last Ask readies the panel for
    // the next case. With the first case this means key 1 at step 2, Space at step 3 and a fresh
    // decision at step 4.
    for (const Case& c : cases) {
        c.press(panel.window);
        EXPECT_EQ(panel.peer.Line(), c.line) << c.what;
        // A second press before the next decision is asked sends nothing.
        c.press(panel.window);
        panel.Ask(++step);
        QTest::keyClick(&panel.window, Qt::Key_Space);
        // The socket keeps order, so a line sent by the repeated press would be read here before
        // Space's. Where the case's own line is "default" too, the surplus line would turn up in
        // the next case instead and fail it there.
        EXPECT_EQ(panel.peer.Line(), "default") << "after " << c.what << " was pressed twice";
        panel.Ask(++step);
    }
}

TEST(Panel, KeysWithNothingToDoSendNothingAndSaySo) {
    Shown panel(1);
    QTest::keyClick(&panel.window, Qt::Key_7);
    EXPECT_EQ(Text(panel.window, "status"), "there is no choice 7");
    QTest::keyClick(&panel.window, Qt::Key_U);
    EXPECT_TRUE(Text(panel.window, "status").startsWith("nothing to undo"));
    EXPECT_FALSE(panel.window.findChild<QPushButton*>("undo")->isEnabled());
    QTest::keyClick(&panel.window, Qt::Key_X);
    QTest::keyClick(&panel.window, Qt::Key_1);
    // Silence is shown by order, not by waiting: had 7, U or X sent a line, it would be read here
    // in front of "pick\t1".
    EXPECT_EQ(panel.peer.Line(), "pick\t1") << "the keys before sent something";
}

// Lines the layer never sends, each ignored on its own: the block shown
// stays, and the next one is taken.
const char* const kMalformed[] = {
    "",
    "bogus",
    "pick\t1",
    "hello\tTorvaneBug\t1",       // a second hello
    "window\t1\t2\t3",
    "window\t1\t2\t0\t10",
    "step\tx\t1.0",
    "step\t0\t1.0",
    "step\t3\t1,5",
    "step\t3",
    "thread\tt2\tenabled\tnot in a step",
    "choice\t1\tt2\tnot in a step",
    "member\t1\t2\tt2",
    "ask\t1",
    "note",
    "end",
    "note\ttwo\tfields",
    "\xff\xfe",
    "note\t\xc3",
    "note\ta\x01" "b",
    "thread\t\t\t",
};

TEST(Session, IgnoresEveryMalformedLineAndKeepsWhatItShows) {
    for (const char* line : kMalformed) {
        // A new session for each line, so that the effect of one line cannot hide or cause the
        // result of another.
        Session session;
        ASSERT_TRUE(session.Apply("hello\tTorvaneBug\t1"));
        // Brings the session to an asked decision at step 2. The ask also closes the block, which
        // is why well-formed "choice", "member" and "ask" lines in the list count as being outside
        // a step.
        for (const char* ok : {"step\t2\t5.000", "choice\t1\tui\tshows", "member\t1\t7\tt7", "ask\t1"})
            ASSERT_TRUE(session.Apply(ok)) << ok;
        panel::LineResult result = session.Apply(line);
        EXPECT_FALSE(result) << "\"" << panel::Printable(line) << "\" was taken";
        // Refused but not fatal means that only this line is dropped and the session goes on; a
        // hello with another version is the fatal case.
        EXPECT_FALSE(result.fatal);
        EXPECT_TRUE(session.asking()) << panel::Printable(line);
        EXPECT_EQ(session.shown()->step, 2);
    }
}

// Why a line or a key is refused is said in the reader's words, the
// protocol's words and the line's own text kept as they are.
TEST(Session, SaysWhyItRefusesInTheReadersLanguage) {
    Translations translations;
    ASSERT_TRUE(translations.Install(QLocale("pt_BR"), {PANEL_TRANSLATIONS_DIR}));
    struct Case {
        std::vector<std::string> lines; // after hello; the last is refused
        const char* why;
    };
    // Some lines contain %1 or %2, which are also the marks that Qt's arg() replaces. They have to
    // come out unchanged, so text quoted from a line must not be filled in a second time. The line
    // of x's is one byte over the limit.
    const Case cases[] = {
        {{"hello\tTorvaneBug\t1"}, "um segundo hello"},
        {{"step\t0\t1.5"}, "um passo é um número a partir de 1"},
        {{"step\t2\t1,5"}, "um relógio é em milissegundos, como 1000.250"},
        {{"choice\t1\tt2\tgoes"}, "\"choice\" fora de um passo"},
        {{"step\t2\t1.5", "choice\t%2\tt2\tgoes"}, "escolha %2 onde vem a escolha 1"},
        {{"step\t2\t1.5", "ask"}, "\"ask\" leva 1 campos, não 0"},
        {{"step\t2\t1.5", "choice\t1\tt2\tgoes", "ask\t3"}, "o padrão é uma das escolhas de 1 a 1"},
        {{"%1"}, "não é uma linha do protocolo"},
        {{std::string(panel::kMaxLineLength + 1, 'x')}, "mais longa que 65536 bytes"},
    };
    for (const Case& c : cases) {
        Session session;
        ASSERT_TRUE(session.Apply("hello\tTorvaneBug\t1"));
        panel::LineResult result;
        // Each call overwrites the result, so only the last line's verdict is compared; the lines
        // before it just build the state in which it is refused.
        for (const std::string& line : c.lines) result = session.Apply(line);
        EXPECT_FALSE(result) << c.lines.back();
        EXPECT_EQ(result.error, c.why) << c.lines.back();
    }
    Session session;
    ASSERT_TRUE(session.Apply("hello\tTorvaneBug\t1"));
    EXPECT_EQ(session.Give(Answer::Default).refused, "nenhuma decisão está sendo pedida agora");
    // The default locale belongs to the whole process. Later tests compare texts such as "1000.250
    // ms" in the C form that main sets, so it is put back here.
    QLocale::setDefault(QLocale::c());
}

TEST(Session, ABlockOutOfOrderIsNotShown) {
    const std::vector<std::vector<const char*>> blocks = {
        {"step\t3\t1.0", "choice\t2\tt2\tskips choice 1"},
        {"step\t3\t1.0", "choice\t1\tt2\tgoes", "choice\t1\tt3\tagain 1"},
        {"step\t3\t1.0", "member\t2\t1\tt2"},
        {"step\t3\t1.0", "member\t1\t99999999999\tt2"},
        {"step\t3\t1.0", "member\t1\tid\tt2"},
        {"step\t3\t1.0", "thread\tt2\trunning\tnot a state"},
        {"step\t3\t1.0", "ask\t1"},
        {"step\t3\t1.0", "choice\t1\tt2\tgoes", "ask\t2"},
        {"step\t3\t1.0", "choice\t1\tt2\tgoes", "ask\t0"},
    };
    for (const auto& lines : blocks) {
        Session session;
        ASSERT_TRUE(session.Apply("hello\tTorvaneBug\t1"));
        bool allTaken = true;
        // Apply stands on the left of && so that it runs for every line, even after one was
        // refused; the other way round, a refusal would skip the rest of the block.
        for (const char* line : lines) allTaken = session.Apply(line) && allTaken;
        EXPECT_FALSE(allTaken) << lines.back();
        // The session is new and had no earlier block to show, so an empty shown() means that the
        // half-built step 3 was never put up. That holds even where step and choice were accepted
        // and only the ask was refused.
        EXPECT_FALSE(session.shown()) << lines.back();
    }
}

// A decision with one thread to run is sent without an ask: it is shown,
// and nothing is asked, when the next block begins or the socket runs dry;
// the lines that come after that, up to its ask, still belong to it.
TEST(Session, ADecisionThatRunsOnItsOwnIsShownWithoutAsking) {
    Session session;
    ASSERT_TRUE(session.Apply("hello\tTorvaneBug\t1"));
    for (const char* line : {"step\t3\t1.000", "choice\t1\tt2\tstarts in WriterThread", "member\t1\t0\t",
                             "step\t4\t1.050", "choice\t1\tt2\twakes", "choice\t2\tt3\twakes"})
        ASSERT_TRUE(session.Apply(line)) << line;
    // The "step\t4" line is what completes step 3, which had no ask. Step 4 is still being
    // collected at this point, so the decision shown is 3.
    ASSERT_TRUE(session.shown());
    EXPECT_EQ(session.shown()->step, 3);
    EXPECT_FALSE(session.asking());
    EXPECT_EQ(session.Give(Answer::Default).refused, "no decision is asked now");

    // Stands for the socket running dry: the collected step 4 is shown as it is, without being
    // asked.
    EXPECT_TRUE(session.Complete());
    EXPECT_EQ(session.shown()->step, 4);
    EXPECT_FALSE(session.asking());
    ASSERT_TRUE(session.Apply("member\t1\t3\tt3")) << "the socket ran dry inside the block";
    ASSERT_TRUE(session.Apply("ask\t2"));
    // The member line reached the block already on show, and step 3's member was not carried over
    // into it.
    EXPECT_EQ(session.shown()->members.size(), 1u);
    EXPECT_TRUE(session.asking());
    EXPECT_EQ(session.shown()->defaultChoice, 2);
    EXPECT_EQ(session.Give(Answer::Default).line, "default");
    EXPECT_FALSE(session.Apply("ask\t1")) << "a second ask for one decision";
}

TEST(Session, LinesBeforeHelloAndAnotherVersionAreRefused) {
    Session session;
    EXPECT_FALSE(session.Apply("step\t1\t0.000"));
    EXPECT_EQ(session.Give(Answer::Default).line, "");
    panel::LineResult other = session.Apply("hello\tTorvaneBug\t2");
    EXPECT_TRUE(other.fatal);
    EXPECT_NE(other.error.find("version 2"), std::string::npos) << other.error;
    // The session itself still accepts a correct hello after a fatal one. Ending the connection is
    // the caller's part, which the program's version test covers.
    panel::LineResult hello = session.Apply("hello\tTorvaneBug\t1");
    EXPECT_TRUE(hello);
    EXPECT_EQ(hello.reply, "ready");
}

TEST(Panel, SurvivesMalformedInputOnTheSocket) {
    Shown panel;
    std::string bad;
    for (const char* line : kMalformed) bad += std::string(line) + "\n";
    // The length is given because a string built from the bare literal would stop at the NUL:
    // "note", tab, "nul", NUL, "byte" and the newline make 14 bytes.
    bad += std::string("note\tnul\0byte\n", 14);
    bad += std::string(200 * 1024, 'x') + "\n"; // longer than any line of the protocol
    // Puts a line of 71680 bytes, over the 65536 limit, between the member and the ask of step 6,
    // so an overlong line also turns up inside an open block.
    bad += "step\t6\t1.000\nchoice\t1\tt2\tgoes\nmember\t1\t2\tt2\n" + std::string(70 * 1024, 'y') + "\nask\t1\n";
    panel.peer.Send(bad);
    // The stream is read in order, so step 7 can only show once everything in `bad` has been
    // consumed. The answer read below also shows that none of those lines drew a reply, such as a
    // second "ready".
    panel.Ask(7);
    EXPECT_TRUE(Text(panel.window, "heading").contains("Step 7"));
    QTest::keyClick(&panel.window, Qt::Key_1);
    EXPECT_EQ(panel.peer.Line(), "pick\t1");
}

// The program takes the answer at its next decision: the panel keeps the
// socket open for it until the program has gone.
TEST(Panel, ClosingTheWindowSendsQuitAndWaitsForTheProgramToGo) {
    Shown panel;
    panel.window.close();
    EXPECT_EQ(panel.peer.Line(), "quit");
    EXPECT_FALSE(panel.window.isVisible());
    EXPECT_FALSE(panel.window.done()) << "the panel let go of the socket before the program took the answer";
    // Also checks that the hidden panel still holds its end of the socket: if it had closed it,
    // Send would report that the other end is gone.
    panel.peer.Send(Block(6)); // the program's next decision, which reads the answer
    panel.peer.Close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.window.done(); }, kWaitMs))
        << "the panel stayed after the program had gone";
}

TEST(Panel, ShowsTheEndAndStaysWhenTheProgramCloses) {
    struct Case {
        const char* sent;
        const char* shown;
    };
    const Case cases[] = {
        {"end\tthe learner closed the dialog; the session is in bug.schedule\n",
         "the learner closed the dialog; the session is in bug.schedule"},
        {"", "the program has ended"},
    };
    for (const Case& c : cases) {
        Shown panel;
        // In the second case this sends nothing, so closing the socket is the only sign of the end
        // and the panel has to supply its own text.
        panel.peer.Send(c.sent);
        panel.peer.Close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel.window.session().ended(); }, kWaitMs)) << c.shown;
        // In the first case ended() may already be true from the "end" line, before the close of
        // the socket has been read. Running events a little longer lets that arrive too, and the
        // status must still show the text that was sent.
        QTest::qWait(20);
        EXPECT_EQ(Text(panel.window, "status"), c.shown);
        EXPECT_TRUE(panel.window.isVisible());
        EXPECT_FALSE(panel.window.findChild<QPushButton*>("default")->isEnabled());
        // The last decision is no longer the program's: no step, no choices.
        EXPECT_EQ(panel.window.findChild<QPushButton*>("choice1"), nullptr) << "the last decision's choices stay";
        EXPECT_EQ(panel.window.findChild<QLabel*>("thread1"), nullptr) << "the last decision's threads stay";
        EXPECT_EQ(Text(panel.window, "heading"), "The run has ended");
        QTest::keyClick(&panel.window, Qt::Key_Space); // no one to send it to: no crash
        EXPECT_EQ(Text(panel.window, "status"), c.shown);
        panel.window.close();
        // After the end there is no one left to take a "quit", so closing finishes at once, unlike
        // closing while the program is still there.
        EXPECT_TRUE(panel.window.done()) << "closed after the end, the panel did not go at once";
    }
}

// Running, its buttons greyed, the panel says where the learner's presses go.
TEST(Panel, RunningItSaysThatPressesGoToTheDialog) {
    Shown panel;
    QTest::keyClick(&panel.window, Qt::Key_Space);
    EXPECT_EQ(panel.peer.Line(), "default");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.window.session().asking(); }, kWaitMs));
    EXPECT_FALSE(panel.window.findChild<QPushButton*>("default")->isEnabled());
    EXPECT_TRUE(Text(panel.window, "status").contains("go to its dialog")) << Text(panel.window, "status").toStdString();
}

TEST(Panel, StandsBesideTheDialog) {
    struct Case {
        std::string line;
        QPoint at;
        int width; // the panel's, narrower where the room is
    };
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_GE(screen.height(), 600) << "the cases need a screen of 600 lines";
    // QRect::right() is the last column inside the rectangle, so one more gives the first column
    // beyond it.
    int right = screen.right() + 1;
    Shown panel;
    int width = panel.window.frameGeometry().width();
    int inner = panel.window.width();
    // The program's "window" lines and the panel's position count the window frame, while width()
    // does not, so the expected inner widths have to leave the frame out.
    int edge = width - inner; // the frame around the window's own area
    auto frame = [](int x, int y, int w, int h = 244) {
        return "window\t" + std::to_string(x) + "\t" + std::to_string(y) + "\t" + std::to_string(w) + "\t" +
               std::to_string(h) + "\n";
    };
    // On a screen 800 wide that starts at 0 this is 800 - 8 - 420 = 372. The panel then stands at
    // 380, after a gap of 8, and its frame fills the 420 pixels up to the edge.
    int narrow = right - 8 - 420; // a dialog that leaves 420 pixels to its right
    // One panel goes through the cases in order, so the third also checks that it gets its full
    // width back after being narrowed. "Below" is the dialog's default height plus the gap, 0 +
    // 244 + 8 = 252. The last dialog covers the full height with too little room on either side,
    // so the panel goes to the top right corner.
    const Case cases[] = {
        {frame(0, 40, 200), {208, 40}, inner},                                       // to its right
        {frame(0, 40, narrow), {narrow + 8, 40}, 420 - edge},                        // to its right, narrower
        {frame(right - 200, 30, 200), {right - 200 - 8 - width, 30}, inner},         // to its left
        {frame(0, 0, screen.width() - 100), {0, 252}, inner},                        // below it
        {frame(100, -5, screen.width() - 200, screen.height()), {right - width, screen.top()}, inner}, // no room
    };
    for (const Case& c : cases) {
        panel.peer.Send(c.line);
        EXPECT_TRUE(QTest::qWaitFor([&] { return panel.window.pos() == c.at && panel.window.width() == c.width; },
                                    kWaitMs))
            << c.line << " put the panel at " << panel.window.pos().x() << "," << panel.window.pos().y() << ", "
            << panel.window.width() << " wide";
    }
}

// The program itself, started as the layer starts it.
struct Started {
    pid_t pid = -1;
    int errors = -1; // its standard error
};

// Under `locale`: its lines for people are in the reader's language.
Started StartPanel(const std::vector<std::string>& arguments, int socket, const char* locale = "C") {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The parent's copy of the socket stays open; the caller has to close it after the start. With
    // -1 the child is given no socket.
    if (socket >= 0) posix_spawn_file_actions_adddup2(&actions, socket, 3);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<std::string> argv = {PANEL_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    // The pointers refer to the strings' own buffers, so they are taken only once `argv` is
    // complete; adding another string could move the short ones. The environment below is built in
    // the same order for the same reason.
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    std::vector<std::string> settings;
    // The rest of the environment is passed on, including the offscreen platform that main sets,
    // so the child needs no display either. The locale settings are removed first because a name
    // that occurs twice leaves it open which value counts.
    for (char** at = environ; *at; ++at) {
        std::string_view setting(*at);
        if (!setting.starts_with("LANG=") && !setting.starts_with("LC_ALL=") && !setting.starts_with("LANGUAGE="))
            settings.emplace_back(setting);
    }
    settings.push_back(std::string("LANG=") + locale);
    settings.push_back(std::string("LC_ALL=") + locale);
    settings.push_back("LANGUAGE=");
    std::vector<char*> environment;
    for (std::string& setting : settings) environment.push_back(setting.data());
    environment.push_back(nullptr);
    Started started;
    if (posix_spawn(&started.pid, PANEL_PATH, &actions, nullptr, pointers.data(), environment.data()) != 0)
        started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must not keep the write end: Finish reads until end of file, which only comes
    // when every copy of that end is closed.
    close(pipeEnds[1]);
    started.errors = pipeEnds[0];
    return started;
}

// Waits for the program's end (killing it after `waitMs`); its status and
// what it wrote on standard error.
std::pair<int, std::string> Finish(Started started, int waitMs = kWaitMs) {
    std::string errors;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        pollfd ready{started.errors, POLLIN, 0};
        // Standard error is drained before waitpid, so a child that writes a lot cannot get stuck
        // on a full pipe while this side waits for it to exit.
        if (poll(&ready, 1, 10) == 1) {
            char chunk[512];
            ssize_t got = read(started.errors, chunk, sizeof chunk);
            if (got <= 0) break;
            errors.append(chunk, static_cast<std::size_t>(got));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(started.pid, SIGKILL);
            // The loop keeps reading after the kill, until the pipe closes. Moving the deadline an
            // hour on keeps it from sending the signal again on each round.
            deadline += std::chrono::hours(1);
        }
    }
    close(started.errors);
    int status = 0;
    waitpid(started.pid, &status, 0);
    // A death by signal is reported as 128 plus its number, as shells do: 137 for the SIGKILL
    // above.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), errors};
}

TEST(PanelProgram, ABadCommandLineGetsOneLineAndStatus2) {
    struct Case {
        std::vector<std::string> arguments;
        const char* said;
        const char* locale = "C";
    };
    const Case cases[] = {
        {{}, "usage: thread-demos-panel --socket-fd N\n"},
        {{"--socket-fd"}, "usage: thread-demos-panel --socket-fd N\n"},
        {{"--socket", "3"}, "usage: thread-demos-panel --socket-fd N\n"},
        {{"--socket-fd", "three"}, "thread-demos-panel: --socket-fd three: not an open socket\n"},
        {{"--socket-fd", "97"}, "thread-demos-panel: --socket-fd 97: not an open socket\n"},
        {{"--socket-fd", "2"}, "thread-demos-panel: --socket-fd 2: not an open socket\n"}, // a pipe
        {{}, "uso: thread-demos-panel --socket-fd N\n", "pt_BR.UTF-8"},
        {{"--socket-fd", "%1"}, "thread-demos-panel: --socket-fd %1: não é um socket aberto\n", "pt_BR.UTF-8"},
    };
    for (const Case& c : cases) {
        // Standard error is compared as a whole, so one extra line fails the case. Descriptor 2 is
        // open in the child but is a pipe, so the program has to check for a socket and not just
        // for an open descriptor.
        auto [status, said] = Finish(StartPanel(c.arguments, -1, c.locale));
        EXPECT_EQ(status, 2) << said;
        EXPECT_EQ(said, c.said);
    }
}

TEST(PanelProgram, AnswersHelloAndSaysWhichLinesItIgnored) {
    Peer peer;
    int theirs = peer.TakeTheirs();
    Started started = StartPanel({"--socket-fd", "3"}, theirs);
    // The child has its own copy by now. If this one stayed open, the Peer could never see the end
    // of the stream when the program exits.
    close(theirs);
    // Has to stop the test before kill and waitpid, which take -1 to mean many processes, not
    // none.
    ASSERT_GT(started.pid, 0);
    peer.Send("bogus\nhello\tTorvaneBug\t1\n");
    EXPECT_EQ(peer.Line(), "ready");
    kill(started.pid, SIGTERM);
    auto [status, said] = Finish(started);
    EXPECT_EQ(said, "thread-demos-panel: ignored line 1 (\"bogus\"): before hello\n");
}

// Its lines for people follow the reader's locale; the line it quotes does not.
TEST(PanelProgram, SaysWhichLinesItIgnoredInTheReadersLanguage) {
    Peer peer;
    int theirs = peer.TakeTheirs();
    Started started = StartPanel({"--socket-fd", "3"}, theirs, "pt_BR.UTF-8");
    close(theirs);
    ASSERT_GT(started.pid, 0);
    peer.Send("bogus\t%2\nhello\tTorvaneBug\t1\n");
    EXPECT_EQ(peer.Line(), "ready");
    kill(started.pid, SIGTERM);
    auto [status, said] = Finish(started);
    // The tab of the ignored line is printed as a backslash and a "t", which keeps the report on
    // one line, and its %2 comes through unchanged.
    EXPECT_EQ(said, "thread-demos-panel: linha 1 ignorada (\"bogus\\t%2\"): antes do hello\n");
}

TEST(PanelProgram, EndsWithStatus2ForAnotherProtocolVersion) {
    Peer peer;
    int theirs = peer.TakeTheirs();
    Started started = StartPanel({"--socket-fd", "3"}, theirs);
    close(theirs);
    peer.Send("hello\tTorvaneBug\t2\n");
    // The stream ends without a "ready" before it, so the program turned the greeting down and
    // closed its end by itself, with no signal needed.
    EXPECT_EQ(peer.Line(), "<eof>");
    auto [status, said] = Finish(started);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said, "thread-demos-panel: ignored line 1 (\"hello\\tTorvaneBug\\t2\"): the program speaks protocol "
                    "version 2, this panel version 1\n");
}

} // namespace

int main(int argc, char** argv) {
    // Has to be set before QApplication is constructed, which is when Qt picks its platform. The
    // programs started by StartPanel inherit it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    // The tests' own numbers, whatever locale runs them; a test that
    // installs another sets it for what it shows.
    QLocale::setDefault(QLocale::c());
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

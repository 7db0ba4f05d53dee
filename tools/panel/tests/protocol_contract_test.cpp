// The two ends of the step protocol against each other: what the program
// writes (with the lines of panel_protocol.h, as its panel chooser does) the
// panel's session takes and shows field for field, and what the session
// answers the program reads as the answer the learner gave.

#include "panel_protocol.h"
#include "protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using panel::Session;
namespace wire = panel_protocol;

// Serves both lists of a case: the threads, where all three fields are checked, and the choices,
// where state stays empty.
struct ThreadRow {
    std::string name, state, text;
};
struct MemberRow {
    // A number here, but the session holds it as text, so the comparison goes through
    // std::to_string: INT32_MIN must come out as "-2147483648".
    std::int32_t value;
    std::string writer;
};

// Each line of `text` applied; every one must be taken.
void Feed(Session& session, const std::string& text) {
    // Walks the text newline by newline and hands Apply each line without its newline. Empty text
    // feeds nothing and passes.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // A failed ASSERT returns from Feed alone, not from the test that called it; a caller that
        // goes on to dereference what the session shows has to check HasFatalFailure itself.
        ASSERT_NE(end, std::string::npos) << "a line without its newline: " << text.substr(start);
        std::string line = text.substr(start, end - start);
        panel::LineResult result = session.Apply(line);
        ASSERT_TRUE(result) << "the panel refused \"" << panel::Printable(line) << "\": " << result.error;
        start = end + 1;
    }
}

TEST(PanelProtocol, ThePanelShowsEachFieldOfWhatTheProgramWrites) {
    // The first case covers member values at both ends of the int32 range and members with no
    // writer; the second covers a block with no members at all.
    struct Case {
        const char* name;
        std::uint64_t step;
        const char* clock;
        std::vector<ThreadRow> threads;
        std::vector<ThreadRow> choices; // state unused
        std::vector<MemberRow> members;
        // Counts from 1: the cases give 2 with two choices and 3 with three, so each names the
        // last choice, which an index from 0 would miss.
        std::size_t fallback;
    } cases[] = {
        {"two writers",
         7,
         "800.350",
         {{"ui", "idle", "waits for input"},
          {"t2", "enabled", "wakes from Sleep(133) in WriterThread, then stamps members 5\u20137"},
          {"t3", "blocked", "waits for g_guard"}},
         {{"t2", "", "wakes from Sleep(133) in WriterThread, then stamps members 5\u20137"},
          {"t3", "", "enters g_guard in WriterThread"}},
         {{2, "t2"}, {3, "t3"}, {-1, ""}, {INT32_MIN, ""}, {INT32_MAX, ""}},
         2},
        {"no record", 1, "0.050", {{"main", "enabled", "calls srand(45) in main"}},
         {{"main", "", "calls srand(45) in main"}, {"t2", "", "starts in CountingThread"},
          {"t3", "", "starts in CountingThread"}},
         {},
         3},
    };
    for (const Case& c : cases) {
        Session session;
        // The hello line goes first, then the window. The negative x shows that a sign survives
        // the trip, and x and height are the first and last of the four numbers.
        std::string text = wire::Hello("TorvaneBug") + wire::Window(-20, 40, 640, 480);
        wire::Block block(c.step, c.clock);
        for (const ThreadRow& thread : c.threads) block.Thread(thread.name, thread.state, thread.text);
        for (const ThreadRow& choice : c.choices) block.Choice(choice.name, choice.text);
        for (const MemberRow& member : c.members) block.Member(member.value, member.writer);
        // The note comes after the ask, so the later check of asking() also shows that a note does
        // not end the question.
        text += block.Asked(c.fallback) + wire::Line({wire::kNote, "running free to the next input"});
        Feed(session, text);
        // Stops here if Feed failed, before the optionals below are read.
        ASSERT_FALSE(HasFatalFailure()) << c.name;
        EXPECT_EQ(session.program(), "TorvaneBug");
        ASSERT_TRUE(session.dialogFrame().has_value());
        EXPECT_EQ(session.dialogFrame()->x, -20);
        EXPECT_EQ(session.dialogFrame()->height, 480);
        ASSERT_TRUE(session.shown().has_value()) << c.name;
        const panel::Block& shown = *session.shown();
        EXPECT_EQ(shown.step, static_cast<int>(c.step)) << c.name;
        EXPECT_EQ(shown.clock, c.clock) << c.name;
        // An ASSERT, since the loop below indexes both vectors by the size of one; a shorter list
        // would be read past its end.
        ASSERT_EQ(shown.threads.size(), c.threads.size()) << c.name;
        for (std::size_t i = 0; i < c.threads.size(); ++i) {
            EXPECT_EQ(shown.threads[i].name, c.threads[i].name) << c.name;
            EXPECT_EQ(shown.threads[i].state, c.threads[i].state) << c.name;
            EXPECT_EQ(shown.threads[i].text, c.threads[i].text) << c.name;
        }
        ASSERT_EQ(shown.choices.size(), c.choices.size()) << c.name;
        for (std::size_t k = 0; k < c.choices.size(); ++k) {
            EXPECT_EQ(shown.choices[k].name, c.choices[k].name) << c.name;
            EXPECT_EQ(shown.choices[k].text, c.choices[k].text) << c.name;
        }
        ASSERT_EQ(shown.members.size(), c.members.size()) << c.name;
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            EXPECT_EQ(shown.members[i].value, std::to_string(c.members[i].value)) << c.name;
            EXPECT_EQ(shown.members[i].writer, c.members[i].writer) << c.name;
        }
        EXPECT_EQ(shown.defaultChoice, static_cast<int>(c.fallback)) << c.name;
        EXPECT_TRUE(session.asking()) << c.name;
        ASSERT_FALSE(session.notes().empty());
        EXPECT_EQ(session.notes().back(), "running free to the next input");
        Feed(session, wire::Line({wire::kEnd, "the run ended at step 9"}));
        EXPECT_TRUE(session.ended());
        EXPECT_EQ(session.endText(), "the run ended at step 9");
    }
}

// A decision that runs on its own is a block without its ask: shown once
// the socket has nothing more.
TEST(PanelProtocol, ABlockWithoutAskIsShownWithoutAsking) {
    Session session;
    wire::Block block(3, "0.150");
    block.Thread("t2", wire::kEnabled, "starts in WriterThread");
    block.Choice("t2", "starts in WriterThread");
    Feed(session, wire::Hello("TorvaneBug") + block.Shown());
    // With no ask line to close the block, it is this call that stands for the quiet socket, so it
    // has to come before shown() is checked.
    EXPECT_TRUE(session.Complete());
    ASSERT_TRUE(session.shown().has_value());
    EXPECT_EQ(session.shown()->step, 3);
    EXPECT_FALSE(session.asking());
}

TEST(PanelProtocol, TheProgramReadsEachAnswerThePanelGives) {
    // Only Pick carries a number; the other answers give choice 0 and must read back with pick 0,
    // even Default, although the block below names 1 as its default.
    struct Case {
        panel::Answer given;
        int choice;
        wire::Answer::Kind read;
        std::size_t pick;
    } cases[] = {
        {panel::Answer::Pick, 1, wire::Answer::Pick, 1},   {panel::Answer::Pick, 3, wire::Answer::Pick, 3},
        {panel::Answer::Default, 0, wire::Answer::Default, 0}, {panel::Answer::Free, 0, wire::Answer::Free, 0},
        {panel::Answer::Undo, 0, wire::Answer::Undo, 0},   {panel::Answer::Quit, 0, wire::Answer::Quit, 0},
    };
    for (const Case& c : cases) {
        Session session;
        // Applied directly instead of through Feed, because the reply is needed. Fields is used
        // here, where Feed's texts use Line, as Apply takes a line without its newline.
        panel::LineResult hello = session.Apply(wire::Fields({wire::kHello, "Quillet", wire::Decimal(wire::kVersion)}));
        ASSERT_TRUE(hello.reply.has_value());
        EXPECT_EQ(*hello.reply, wire::kReady); // the program waits for exactly this
        wire::Block block(5, "0.250");
        // Three choices, matching the 3 given to ReadAnswer below, so that Pick 3 tests the upper
        // bound.
        for (const char* name : {"t2", "t3", "t4"}) block.Choice(name, "calls Sleep(5) in CountingThread");
        // The question has to be open before Give is called. An empty refused then means that the
        // session took the answer, and line holds what goes to the program.
        Feed(session, block.Asked(1));
        Session::Reply reply = session.Give(c.given, c.choice);
        ASSERT_TRUE(reply.refused.empty()) << reply.refused;
        wire::Answer read = wire::ReadAnswer(reply.line, 3);
        EXPECT_EQ(read.kind, c.read) << reply.line;
        EXPECT_EQ(read.pick, c.pick) << reply.line;
    }
}

TEST(PanelProtocol, TheProgramTakesNoOtherLineForAnAnswer) {
    // With three choices the valid picks are 1 to 3, so 0 and 4 fall just outside. The last number
    // is 2 to the 64th plus 1: a parser that let 64 bits wrap would read it as 1, a valid pick.
    // The others vary the separator, sign, case, field count or ending of a good answer.
    for (const char* line : {"pick\t0", "pick\t4", "pick\t", "pick", "pick 1", "pick\t+1", "pick\t1\t2", "PICK\t1",
                             "defaults", "quit ", "", "pick\t99999999999999999999999", "pick\t18446744073709551617"})
        EXPECT_EQ(wire::ReadAnswer(line, 3).kind, wire::Answer::None) << "\"" << line << "\"";
}

} // namespace

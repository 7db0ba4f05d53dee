// Message maps: lookup from the most derived table to the base, id ranges,
// notification codes, and commands routed on to the application.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialogs.h"

namespace {

std::vector<std::string> g_calls;

class TestApp : public dialogs::Application {
public:
    TestApp() : dialogs::Application("TestApp") {}
    const dialogs::MessageMap* GetMessageMap() const override { return &messageMap; }
    static const dialogs::MessageMap messageMap;

    void OnAppCommand() { g_calls.push_back("app 700"); }
    void OnSharedCommand() { g_calls.push_back("app 800"); }

private:
    static const dialogs::MessageMapEntry messageEntries[];
};

const dialogs::MessageMapEntry TestApp::messageEntries[] = {
    {WM_COMMAND, BN_CLICKED, 700, 700, dialogs::Handler<&TestApp::OnAppCommand>},
    {WM_COMMAND, BN_CLICKED, 800, 800, dialogs::Handler<&TestApp::OnSharedCommand>},
};
const dialogs::MessageMap TestApp::messageMap{&dialogs::Application::messageMap,
                                              TestApp::messageEntries};

TestApp g_testApp;

class BaseWindow : public dialogs::Window {
public:
    const dialogs::MessageMap* GetMessageMap() const override { return &messageMap; }
    static const dialogs::MessageMap messageMap;

protected:
    void OnBaseOnly() { g_calls.push_back("base 100"); }
    void OnOverridden() { g_calls.push_back("base 200"); }
    void OnBaseRange(UINT id) { g_calls.push_back("base range " + std::to_string(id)); }

private:
    static const dialogs::MessageMapEntry messageEntries[];
};

const dialogs::MessageMapEntry BaseWindow::messageEntries[] = {
    {WM_COMMAND, BN_CLICKED, 100, 100, dialogs::Handler<&BaseWindow::OnBaseOnly>},
    {WM_COMMAND, BN_CLICKED, 200, 200, dialogs::Handler<&BaseWindow::OnOverridden>},
    {WM_COMMAND, BN_CLICKED, 300, 399, dialogs::Handler<&BaseWindow::OnBaseRange>},
};
const dialogs::MessageMap BaseWindow::messageMap{&dialogs::Window::messageMap,
                                                 BaseWindow::messageEntries};

class DerivedWindow : public BaseWindow {
public:
    const dialogs::MessageMap* GetMessageMap() const override { return &messageMap; }
    static const dialogs::MessageMap messageMap;

    HCURSOR cursor = reinterpret_cast<HCURSOR>(0x1234);

protected:
    void OnDerived200() { g_calls.push_back("derived 200"); }
    void OnDerivedRange(UINT id) { g_calls.push_back("derived range " + std::to_string(id)); }
    void OnPaintMessage() { g_calls.push_back("paint"); }
    HCURSOR OnDragIcon() { return cursor; }
    void OnWindowShared() { g_calls.push_back("window 800"); }

private:
    static const dialogs::MessageMapEntry messageEntries[];
};

// The derived range overlaps the base's: its part (350..359) wins there.
const dialogs::MessageMapEntry DerivedWindow::messageEntries[] = {
    {WM_PAINT, 0, 0, 0, dialogs::Handler<&DerivedWindow::OnPaintMessage>},
    {WM_QUERYDRAGICON, 0, 0, 0, dialogs::Handler<&DerivedWindow::OnDragIcon>},
    {WM_COMMAND, BN_CLICKED, 200, 200, dialogs::Handler<&DerivedWindow::OnDerived200>},
    {WM_COMMAND, BN_CLICKED, 350, 359, dialogs::Handler<&DerivedWindow::OnDerivedRange>},
    {WM_COMMAND, BN_CLICKED, 800, 800, dialogs::Handler<&DerivedWindow::OnWindowShared>},
};
const dialogs::MessageMap DerivedWindow::messageMap{&BaseWindow::messageMap,
                                                    DerivedWindow::messageEntries};

LRESULT Click(dialogs::Window& window, UINT id, UINT code = BN_CLICKED) {
    return window.SendMessage(WM_COMMAND, MAKEWPARAM(id, code), 0);
}

struct CommandCase {
    UINT id;
    UINT code;
    std::vector<std::string> calls;
};

class MessageMapTest : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override { g_calls.clear(); }
};

TEST_P(MessageMapTest, ACommandReachesTheFirstEntryThatListsIt) {
    DerivedWindow window;
    Click(window, GetParam().id, GetParam().code);
    EXPECT_EQ(g_calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    LookupOrder, MessageMapTest,
    ::testing::Values(
        CommandCase{200, BN_CLICKED, {"derived 200"}},    // derived before base
        CommandCase{100, BN_CLICKED, {"base 100"}},       // base when derived lacks it
        CommandCase{299, BN_CLICKED, {}},                 // just below a range
        CommandCase{300, BN_CLICKED, {"base range 300"}}, // first id of a range
        CommandCase{349, BN_CLICKED, {"base range 349"}},
        CommandCase{350, BN_CLICKED, {"derived range 350"}},
        CommandCase{359, BN_CLICKED, {"derived range 359"}},
        CommandCase{360, BN_CLICKED, {"base range 360"}},
        CommandCase{399, BN_CLICKED, {"base range 399"}}, // last id of a range
        CommandCase{400, BN_CLICKED, {}},                 // just above it
        CommandCase{100, 1, {}},                          // another notification code
        CommandCase{700, BN_CLICKED, {"app 700"}},        // routed on to the application
        CommandCase{800, BN_CLICKED, {"window 800"}},     // the window before the application
        CommandCase{555, BN_CLICKED, {}}));               // nobody's: ignored

TEST(MessageMap, AnUnmappedCommandIsIgnoredWithResultZero) {
    g_calls.clear();
    DerivedWindow window;
    EXPECT_EQ(Click(window, 4321), 0);
    EXPECT_TRUE(g_calls.empty());
}

TEST(MessageMap, OtherMessagesMatchOnTheMessageAloneAndReturnTheHandlersResult) {
    g_calls.clear();
    DerivedWindow window;
    window.SendMessage(WM_PAINT, 77, 88);
    EXPECT_EQ(g_calls, std::vector<std::string>{"paint"});
    EXPECT_EQ(window.SendMessage(WM_QUERYDRAGICON), reinterpret_cast<LRESULT>(window.cursor));
}

TEST(MessageMap, AWindowWithoutEntriesLeavesDragIconToTheDefault) {
    BaseWindow window;
    EXPECT_EQ(window.SendMessage(WM_QUERYDRAGICON), 0);
}

} // namespace

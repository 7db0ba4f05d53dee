// The testing library's toolkit-free half: the library's seams (seams.h)
// and the parts of dialogs_testing.h that any toolkit shares.

#include <atomic>
#include <mutex>
#include <vector>

#include "backend.h"
#include "dialogs_testing.h"
#include "seams.h"
#include "testing/toolkit.h"

#if !DIALOGS_TEST_SEAMS
#error "the testing library is built with DIALOGS_TEST_SEAMS"
#endif

namespace dialogs {

namespace {

// Never destroyed: workers may still be running while the process exits.
struct Seams {
    std::function<void(Dialog&)> whenShown;
    test::MessageBoxAnswer answerBoxes;
    test::IconObserver iconObserver;
    std::atomic<DWORD> nextStartError{ERROR_SUCCESS};
    std::mutex workersLock;
    std::vector<DWORD> workers; // ids of the library's workers that run now
};

Seams& Set() {
    static auto* seams = new Seams();
    return *seams;
}

} // namespace

// ---------------------------------------------------------------------------
// Where the library calls in.

void seams::RunBegan(Dialog& dialog) {
    if (auto action = std::move(Set().whenShown)) {
        Set().whenShown = nullptr;
        action(dialog);
    }
}

void seams::BeforeMessageBox(const std::string& text, const std::string& caption, UINT type) {
    if (!Set().answerBoxes) return;
    testing::AnswerNextMessageBox([answer = Set().answerBoxes, text, caption, type] {
        return answer(text, caption, type);
    });
}

void seams::AfterMessageBox() {
    testing::StopAnswering();
}

void seams::IconDrawn(int x, int y, HICON icon) {
    if (Set().iconObserver) Set().iconObserver(x, y, icon);
}

DWORD seams::TakeThreadStartFailure() {
    return Set().nextStartError.exchange(ERROR_SUCCESS);
}

void seams::WorkerStarted(DWORD id) {
    std::lock_guard guard(Set().workersLock);
    Set().workers.push_back(id);
}

void seams::WorkerEnded(DWORD id) {
    std::lock_guard guard(Set().workersLock);
    std::erase(Set().workers, id);
}

// ---------------------------------------------------------------------------
// What tests call.

void test::StartOffscreenToolkit(int argc, char** argv) {
    testing::UseOffscreenPlatform();
    Application* application = GetApplication();
    std::string name = backend::ExecutableName(argc > 0 ? argv[0] : nullptr);
    if (application) {
        Core::PrepareApplication(*application, argc, argv);
        name = application->GetAppName();
    }
    backend::StartToolkit(name, argc, argv);
}

void test::EndProcess(int exitCode) {
    EndProcessNow(exitCode);
}

void test::WhenDialogShown(std::function<void(Dialog&)> action) {
    Set().whenShown = std::move(action);
}

void test::AnswerMessageBoxes(MessageBoxAnswer answer) {
    Set().answerBoxes = std::move(answer);
}

void test::ObserveIconDrawing(IconObserver observer) {
    Set().iconObserver = std::move(observer);
}

void test::FailNextThreadStart(DWORD error) {
    Set().nextStartError.store(error);
}

std::vector<DWORD> test::RunningWorkerIds() {
    std::lock_guard guard(Set().workersLock);
    return Set().workers;
}

Rect test::ItemRect(Dialog& dialog, int id) {
    Window* item = dialog.GetDlgItem(id);
    return item && item->GetHandle() ? testing::PlaceInDialog(dialog, item->GetHandle()) : Rect();
}

std::vector<Rect> test::ItemRects(Dialog& dialog) {
    std::vector<Rect> places;
    for (const auto& [id, control] : Core::Items(dialog)) places.push_back(testing::PlaceInDialog(dialog, control));
    return places;
}

// A label is static text, as the dialog manager tells its controls apart by
// class: an edit box or a button that happens to show the same text is not
// one. The control beside it may be of any kind.
int test::ItemBesideLabel(Dialog& dialog, const char* labelText) {
    if (dialog.GetHandle() == nullptr || labelText == nullptr) return 0;
    std::vector<std::pair<int, HWND>> items = Core::Items(dialog);
    HWND label = nullptr;
    for (const auto& [id, control] : items)
        if (testing::IsLabel(control) && backend::GetText(control) == labelText) label = control;
    if (label == nullptr) return 0;
    Rect row = testing::PlaceInDialog(dialog, label);
    LONG middle = (row.top + row.bottom) / 2;
    int best = 0;
    LONG bestDistance = 0;
    for (const auto& [id, control] : items) {
        Rect place = testing::PlaceInDialog(dialog, control);
        LONG distance = place.left - row.right;
        if (control == label || place.top > middle || middle >= place.bottom || distance < 0) continue;
        if (best == 0 || distance < bestDistance) {
            best = id;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace dialogs

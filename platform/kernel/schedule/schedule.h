// A controlled run: with THREAD_DEMOS_SCHEDULE=<strategy> set, exactly one of the
// program's own threads runs at a time, and at each scheduling point a
// strategy picks which one goes next. Sleeps and timed waits move a virtual
// clock instead of sleeping; time() on the program's threads reads a
// calendar fixed by the schedule; thread ids are virtual, in creation order.
// Every decision is kept, and the schedule can be written as a file that a
// later run replays exactly (schedule_file.cpp says how).
//
// For the layer's own files only (the kernel calls and the class library).
// Off by default: every hook below costs one relaxed load and a branch while
// off. The Windows build, and builds with DEMOS_SCHEDULE_COMPILED_OUT, have
// no scheduler: the hooks compile to nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#if defined(_WIN32) || defined(DEMOS_SCHEDULE_COMPILED_OUT)
#define DEMOS_SCHEDULE_BUILT 0
#else
#define DEMOS_SCHEDULE_BUILT 1
#endif

namespace schedule {

// A program thread as the scheduler knows it.
struct Thread;

// The calls behind the hooks; only called on a controlled thread. Declared
// in every build, so that the kernel layer's calls of them compile where the
// hooks are compiled out (they are then never reached).
namespace detail {
bool Controlled();
Thread* ThreadCreated(const void* routine);
void ThreadNotCreated(Thread* thread);
std::uint32_t VirtualId(const Thread* thread);
void ThreadBegins(Thread* thread);
void ThreadEnding(std::uint32_t exitCode);
void ThreadEnded();
void Sleep(std::uint32_t milliseconds);
bool Wait(bool single, std::uint32_t count, Thread* const* threads, bool waitAll,
          std::uint32_t milliseconds, const std::function<bool()>& satisfied);
// The same wait on objects of any kind, as `names` names them; `state`,
// if given, says what they are like for a deadlock's wait-for graph (in
// the file's words, or forPeople in the reader's).
bool WaitFor(bool single, std::uint32_t count, const std::string& names, bool waitAll, std::uint32_t milliseconds,
             const std::function<bool()>& satisfied,
             const std::function<std::string(bool forPeople)>* state = nullptr);
// Any other blocking call, named whole by `call`: a point of its own unless
// `point` is false, then blocked (as `waitsFor` tells the wait-for graph)
// until satisfied() holds or the time is up; false when it was. satisfied()
// is asked with no lock of the layer held. `waitsForShown`: the same in the
// reader's language, for people (empty: `waitsFor`).
bool Await(const std::string& call, bool point, const std::string& waitsFor, std::uint32_t milliseconds,
           const std::function<bool()>& satisfied, const std::string& waitsForShown = {});
// A sleep that a wake ends (woken() holds), or the time, or, if
// `mayEndUnwoken`, nothing: once blocked, the strategy may let it return
// without a wake, a step of its own. A point of its own first.
enum class Awaited { Woken, TimedOut, Unwoken };
Awaited AwaitWake(const std::string& call, const std::string& waitsFor, std::uint32_t milliseconds,
                  const std::function<bool()>& woken, bool mayEndUnwoken, const std::string& waitsForShown = {});
// A point of its own for a call that does not block, so that a loop on it
// lets the others run.
void Point(const std::string& call);
// The name of the program's exported variable that holds `value` now (a
// handle), or "".
std::string VariableHolding(std::uintptr_t value);
void Seeding(unsigned seed);
void Drawing();
void EnterSection(const void* section);
bool TryEnterSection(const void* section);
bool LeaveSection(const void* section, std::uint32_t* holder);
bool SectionHeld(const void* section);
std::uint32_t CurrentId();
std::uint64_t VirtualNanoseconds();
void NextThreadRoutine(const void* routine);
std::string WaitForInput();
void CommandBegan(std::uint32_t id);
void TextSet(const char* text);
void CommandEnded();
void ForkSeries();
bool ForkedForSeries();
// Stepping and recording a dialog: the words of its inputs and where its
// window is, for the learner; and its live inputs. LiveInputs says that the
// presses in the window are the inputs from here on; GoIdle, on the
// user-interface thread, gives the run away and goes back to the event loop;
// Pressed waits for the run's turn and returns the input to deliver.
void NameInput(const char* word, const char* label);
void DialogFrame(int x, int y, int width, int height);
bool LiveInputs();
bool Stepping();
// Stepped or watched with its inputs given: no press in the window is one.
bool PressesScripted();
void GoIdle();
std::string Pressed(const std::string& word);
void NoteExitFromHere();
void Finish();
// A series in one process: true while one runs here. The class library
// runs the program's user interface and ends the program itself, never
// through its exit handlers: it says so once, with what readies it for the
// next schedule (called between two), and says when its toolkit has
// started, the process as a restart is to find it from then on.
bool InProcessSeries();
void RestartUiWith(void (*restart)());
void UiStarted();
// The program's run came back to the library's end, as every schedule's
// does that the program did not end itself.
void UiEnded();
// The routine of a program thread, body(context), which the end of a
// schedule in a series in one process may leave where the thread waits:
// false then, and the thread goes on to its end.
bool RunLeavable(void (*body)(void*), void* context);
} // namespace detail

// Threads parked for reuse in a series in one process
// (schedule_series_threads_posix.cpp). StartParkable runs `routine` on a
// parked thread with the same stack size where one waits, else on a new
// one: 0 or pthread_create's error. A parkable thread whose routine ends
// (returns, or EndParkableThread, as pthread_exit, its destructors run)
// parks with what the layer keeps for it made new.
bool ParkingThreads();
int StartParkable(void* (*routine)(void*), void* argument, std::size_t stackSize);
bool OnParkableThread();
[[noreturn]] void EndParkableThread();

#if DEMOS_SCHEDULE_BUILT

extern std::atomic<bool> g_on; // set once at start-up, before any program code runs

#ifdef DEMOS_KERNEL_LAYER
// The layer's own copy of g_on, set with it: hidden, so the layer reads it
// straight, not through the GOT.
extern std::atomic<bool> g_onInLayer __attribute__((visibility("hidden")));

inline bool On() {
    return g_onInLayer.load(std::memory_order_relaxed);
}
#else
inline bool On() {
    return g_on.load(std::memory_order_relaxed);
}
#endif


// True on a program thread of a controlled run; the toolkit's own threads
// run free.
inline bool Controlled() {
    return On() && detail::Controlled();
}

#else

inline bool On() {
    return false;
}

inline bool Controlled() {
    return false;
}

#endif

// --- class library -------------------------------------------------------------

// The routine a library's thread start runs for the program, for the
// schedule's descriptions; called just before the thread start.
inline void NextThreadRoutine(const void* routine) {
#if DEMOS_SCHEDULE_BUILT
    if (Controlled()) detail::NextThreadRoutine(routine);
#else
    (void)routine;
#endif
}

// A command on the user-interface thread, and each text it sets into a box:
// both are scheduling points, and the texts of one command are judged
// together.
inline void CommandBegan(std::uint32_t id) {
#if DEMOS_SCHEDULE_BUILT
    if (Controlled()) detail::CommandBegan(id);
#else
    (void)id;
#endif
}

inline void TextSet(const char* text) {
#if DEMOS_SCHEDULE_BUILT
    if (Controlled()) detail::TextSet(text);
#else
    (void)text;
#endif
}

inline void CommandEnded() {
#if DEMOS_SCHEDULE_BUILT
    if (Controlled()) detail::CommandEnded();
#endif
}

// Writes the schedule, when one is to be written, for a program that ends
// without running exit handlers.
inline void Finish() {
#if DEMOS_SCHEDULE_BUILT
    if (On()) detail::Finish();
#endif
}

// True in a schedule of a series: a fork of the process that started the
// series, whose toolkit and heap are the parent's pages. Tearing them down
// there frees nothing the system would not and copies every page it touches.
inline bool ForkedForSeries() {
#if DEMOS_SCHEDULE_BUILT
    return On() && detail::ForkedForSeries();
#else
    return false;
#endif
}

// True in a schedule of a series in one process: the program's main
// returns to the series, which runs the next schedule from main again.
inline bool InProcessSeries() {
#if DEMOS_SCHEDULE_BUILT
    return On() && detail::InProcessSeries();
#else
    return false;
#endif
}

inline void RestartUiWith(void (*restart)()) {
#if DEMOS_SCHEDULE_BUILT
    detail::RestartUiWith(restart);
#else
    (void)restart;
#endif
}

inline void UiStarted() {
#if DEMOS_SCHEDULE_BUILT
    if (InProcessSeries()) detail::UiStarted();
#endif
}

inline void UiEnded() {
#if DEMOS_SCHEDULE_BUILT
    if (InProcessSeries()) detail::UiEnded();
#endif
}

} // namespace schedule

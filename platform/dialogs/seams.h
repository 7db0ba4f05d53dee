// Where the library lets its tests in. The library that ships is built
// without DIALOGS_TEST_SEAMS: these are then empty and vanish from it. The
// testing library (dialogs_testing, which only tests link) is built from the
// same sources with it, and testing/testing.cpp defines them.
#pragma once

#include <string>

#include "dialogs.h"

namespace dialogs::seams {

#if DIALOGS_TEST_SEAMS

void RunBegan(Dialog& dialog);
void BeforeMessageBox(const std::string& text, const std::string& caption, UINT type);
void AfterMessageBox();
void IconDrawn(int x, int y, HICON icon);
DWORD TakeThreadStartFailure();
void WorkerStarted(DWORD id);
void WorkerEnded(DWORD id);

#else

// Of internal linkage, so that no build, however little it inlines, keeps a
// symbol of them.
namespace {

inline void RunBegan(Dialog&) {}
inline void BeforeMessageBox(const std::string&, const std::string&, UINT) {}
inline void AfterMessageBox() {}
inline void IconDrawn(int, int, HICON) {}
inline DWORD TakeThreadStartFailure() { return ERROR_SUCCESS; }
inline void WorkerStarted(DWORD) {}
inline void WorkerEnded(DWORD) {}

} // namespace

#endif

} // namespace dialogs::seams

// What the conformance tests share: they use nothing but the Win32 names, so
// the same cases run against our POSIX layer and against the real system.
#pragma once

#include "win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <semaphore>
#include <string>

namespace conformance {

constexpr DWORD kSentinelError = 0x0BADF00Du;
constexpr DWORD kTestWaitMs = 10000; // every wait is bounded by this

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// A check that cannot hold on one build is marked a known gap there, as
// Wine marks its own: it still runs, its failure is told as the gap, and
// it fails the test once it holds, so the mark is taken away.
//
// The check returns what it saw that broke it, or "" where it held, and
// makes no assertion of its own. A gap that holds must not go through the
// framework's failure report: on Windows the framework's first report from
// a thread starts a thread of its own to watch that one, and a thread
// started as a test's last act may still be starting when the process ends,
// which under Wine on two busy CPUs ends the process with a crash.
template <class Check>
void KnownGapWhere(bool gapHere, const char* gap, Check check) {
    std::string seen = check();
    if (!gapHere) {
        if (!seen.empty()) ADD_FAILURE() << seen;
    } else if (seen.empty()) {
        ADD_FAILURE() << "the known gap is closed, take its mark away: " << gap;
    } else {
        std::printf("known gap: %s (%s)\n", gap, seen.c_str());
    }
}

// For a known gap's check: "" where it held, else what was seen.
inline std::string Saw(bool held, const std::string& what) {
    return held ? std::string() : what;
}

// A thread of the layer that runs what the test hands it, one job at a time,
// so that what it owns stays with one thread from job to job.
class Worker {
public:
    Worker() { handle_ = CreateThread(NULL, 0, Main, this, 0, NULL); }
    ~Worker() {
        if (handle_ != NULL) End();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool Started() const { return handle_ != NULL; }
    HANDLE Handle() const { return handle_; }

    // Runs job on the worker; false when it did not finish in time.
    bool Run(std::function<void()> job) {
        job_ = std::move(job);
        go_.release();
        return done_.try_acquire_for(std::chrono::milliseconds(kTestWaitMs));
    }

    // Lets the thread return, or call ExitThread(code) from a job, and
    // waits for its end; false when it did not end in time.
    bool End(bool exitThread = false, DWORD code = 0) {
        if (exitThread) job_ = [code] { ExitThread(code); };
        else quit_ = true;
        go_.release();
        DWORD ended = WaitForSingleObject(handle_, kTestWaitMs);
        CloseHandle(handle_);
        handle_ = NULL;
        return ended == WAIT_OBJECT_0;
    }

private:
    static DWORD WINAPI Main(LPVOID raw) {
        auto* self = static_cast<Worker*>(raw);
        for (;;) {
            if (!self->go_.try_acquire_for(std::chrono::milliseconds(kTestWaitMs))) return 1;
            if (self->quit_) return 0;
            self->job_();
            self->done_.release();
        }
    }

    HANDLE handle_ = NULL;
    std::function<void()> job_;
    bool quit_ = false;
    std::binary_semaphore go_{0}, done_{0};
};

} // namespace conformance

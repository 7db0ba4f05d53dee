// The Win32 kernel and runtime calls our programs make, by their Win32 names.
// On Windows this header hands over to the system's own headers; elsewhere it
// declares our POSIX implementation (win32_posix.cpp) with the same meaning.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

// The layer's two choices, where it differs from the platform on purpose;
// the demos rely on both (docs/layer-choices.md):
// - A critical section's leave hands it to the longest waiter, so a thread
//   that re-enters at once cannot starve others: Torvane's writers do just
//   that, and a snapshot waits for one stamping of each writer ahead of it.
//   The platform's leave hands nothing over, and a writer can keep a
//   snapshot out for many passes.
// - rand() has one state shared by all threads, so a seed set on one thread
//   reaches the threads it starts: Quillet seeds once, on its main thread,
//   and its threads' pauses follow from that seed. The platform's runtime
//   keeps one state per thread, each starting from seed 1.
// THREAD_DEMOS_SECTIONS=platform and THREAD_DEMOS_RAND=per-thread take the
// platform's way instead, on both builds, for a teacher who wants to show
// the difference; they are read once, at start-up (layer_choices.h).
//
// Critical sections, on both builds: re-entrant for their owner. A misuse
// ends the process at the call, with one line on standard error naming the
// call, the section, the calling thread and, where one holds it, the holder:
//   LeaveCriticalSection(<section>) on thread <id>: <what>[ (thread <id> holds it)]
// - a leave by a thread that does not own the section, or one more leave
//   than it entered: "the calling thread does not own the section";
// - a delete while the section is held or waited for: "the section is held";
// - any call on a deleted section: "the section was deleted".
// A section never initialised is not told apart.

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX // std::min and std::max stay usable
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <conio.h>
#include <process.h>

// The system serves every call, except where one of its behaviours would
// break a program; win32_windows.cpp has those few, and says why.

extern "C" {

// A key from the console as _getch reads it; when standard input is not a
// console, one byte of it, and at the end of input EOF at once (the
// runtime's own _getch would wait for the console's keyboard instead).
int PlatformGetch(void);

// Critical sections that hand over to the longest waiter on leave: the
// system's let a thread that leaves and re-enters at once shut a waiter out
// for many passes. The state lives inside CRITICAL_SECTION, so a section
// must go through these five calls only. With THREAD_DEMOS_SECTIONS=platform
// they are the system's own, with the misuse checks kept.
void WINAPI PlatformInitializeCriticalSection(LPCRITICAL_SECTION section);
void WINAPI PlatformEnterCriticalSection(LPCRITICAL_SECTION section);
BOOL WINAPI PlatformTryEnterCriticalSection(LPCRITICAL_SECTION section);
void WINAPI PlatformLeaveCriticalSection(LPCRITICAL_SECTION section);
void WINAPI PlatformDeleteCriticalSection(LPCRITICAL_SECTION section);
// The spin count means nothing to a section that hands over; a sleep on a
// condition variable leaves and enters the section our way.
BOOL WINAPI PlatformInitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
BOOL WINAPI PlatformSleepConditionVariableCS(PCONDITION_VARIABLE variable, LPCRITICAL_SECTION section,
                                             DWORD milliseconds);

// rand() and srand() are ours too, with one state shared by all threads so
// that a seed set on one thread reaches the threads it starts (the runtime
// keeps one per thread, each starting from seed 1, as ours do with
// THREAD_DEMOS_RAND=per-thread). The runtime's headers declare them without
// dllimport, so our definitions simply take their place.

} // extern "C"

#define _getch PlatformGetch
#define InitializeCriticalSection PlatformInitializeCriticalSection
#define EnterCriticalSection PlatformEnterCriticalSection
#define TryEnterCriticalSection PlatformTryEnterCriticalSection
#define LeaveCriticalSection PlatformLeaveCriticalSection
#define DeleteCriticalSection PlatformDeleteCriticalSection
#define InitializeCriticalSectionAndSpinCount PlatformInitializeCriticalSectionAndSpinCount
#define SleepConditionVariableCS PlatformSleepConditionVariableCS

#else

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#define WINAPI
#define __stdcall

typedef int BOOL;
typedef uint8_t BYTE;
typedef BYTE BOOLEAN;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef int32_t LONG;
typedef LONG* LPLONG;
typedef int64_t LONG64;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef size_t SIZE_T;
typedef uint32_t UINT;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* HANDLE;
typedef HANDLE* LPHANDLE;
typedef void* HLOCAL;

#define TRUE 1
#define FALSE 0

typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define INFINITE 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define STILL_ACTIVE 0x00000103u

#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_NOT_OWNER 288u
#define ERROR_TOO_MANY_POSTS 298u
#define ERROR_MR_MID_NOT_FOUND 317u
#define ERROR_NOACCESS 998u
#define ERROR_TIMEOUT 1460u

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

// Access rights: taken and ignored, every handle may do everything.
#define SYNCHRONIZE 0x00100000u
#define MUTEX_MODIFY_STATE 0x00000001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define EVENT_MODIFY_STATE 0x00000002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define SEMAPHORE_MODIFY_STATE 0x00000002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u

#define CONDITION_VARIABLE_LOCKMODE_SHARED 0x1u

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Opaque storage: the section's state lives inline, so a static section
// needs no allocation and Initialize cannot fail.
typedef struct _CRITICAL_SECTION {
    alignas(8) unsigned char opaque[160];
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

// Slim locks and condition variables are one pointer wide and need no
// clean-up, as on the platform: zero is their initial state.
typedef struct _SRWLOCK {
    void* Ptr;
} SRWLOCK, *PSRWLOCK;
typedef struct _CONDITION_VARIABLE {
    void* Ptr;
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;
#define SRWLOCK_INIT {0}
#define CONDITION_VARIABLE_INIT {0}

extern "C" {

// Threads (the runtime's start and end, so its per-thread data exists).
uintptr_t _beginthreadex(void* security, unsigned stackSize,
                         unsigned(__stdcall* startAddress)(void*), void* argList,
                         unsigned initFlag, unsigned* threadId);
[[noreturn]] void _endthreadex(unsigned exitCode);
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD threadId);
[[noreturn]] void WINAPI ExitThread(DWORD exitCode);
DWORD WINAPI ResumeThread(HANDLE thread);
// The pseudo handle that names the calling thread in any call; closing it
// does nothing.
HANDLE WINAPI GetCurrentThread(void);
DWORD WINAPI GetThreadId(HANDLE thread);
BOOL WINAPI SwitchToThread(void);

// Mutexes, events and semaphores. A name is shared by the whole process,
// across the three kinds: the create of a name already used by the same kind
// opens that object (last error ERROR_ALREADY_EXISTS, the other arguments
// ignored), one used by another kind fails with ERROR_INVALID_HANDLE.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL WINAPI ReleaseMutex(HANDLE mutex);
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
BOOL WINAPI PulseEvent(HANDLE event);
HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name);
HANDLE WINAPI OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);
DWORD WINAPI SignalObjectAndWait(HANDLE toSignal, HANDLE toWaitOn, DWORD milliseconds, BOOL alertable);

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds);
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
BOOL WINAPI CloseHandle(HANDLE object);
void WINAPI Sleep(DWORD milliseconds);
DWORD WINAPI GetCurrentThreadId(void);

// Errors.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD errorCode);
DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                            LPSTR buffer, DWORD size, va_list* arguments);
HLOCAL WINAPI LocalFree(HLOCAL memory);

// Critical sections, as at the top of this header.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);
// The spin count is ignored: a contended enter queues at once.
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);

// Condition variables and slim reader/writer locks. A sleep may return
// without a wake, as the platform allows; one whose time runs out returns
// FALSE with ERROR_TIMEOUT. A slim lock is not re-entrant and knows no
// owner; a release of one that is not held as released ends the process
// with one line, where the platform raises an exception.
void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE variable);
BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE variable, LPCRITICAL_SECTION section, DWORD milliseconds);
BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE variable, PSRWLOCK lock, DWORD milliseconds, DWORD flags);
void WINAPI WakeConditionVariable(PCONDITION_VARIABLE variable);
void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE variable);
void WINAPI InitializeSRWLock(PSRWLOCK lock);
void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock);
void WINAPI AcquireSRWLockShared(PSRWLOCK lock);
void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock);
void WINAPI ReleaseSRWLockShared(PSRWLOCK lock);
BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK lock);
BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK lock);

// Interlocked operations: each a full barrier. Increment and decrement give
// the new value, the others the value before.
LONG WINAPI InterlockedIncrement(LONG volatile* addend);
LONG WINAPI InterlockedDecrement(LONG volatile* addend);
LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value);
LONG WINAPI InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand);
LONG WINAPI InterlockedExchangeAdd(LONG volatile* addend, LONG value);
LONG WINAPI InterlockedAnd(LONG volatile* destination, LONG value);
LONG WINAPI InterlockedOr(LONG volatile* destination, LONG value);
LONG64 WINAPI InterlockedIncrement64(LONG64 volatile* addend);
LONG64 WINAPI InterlockedDecrement64(LONG64 volatile* addend);
LONG64 WINAPI InterlockedExchange64(LONG64 volatile* target, LONG64 value);
LONG64 WINAPI InterlockedCompareExchange64(LONG64 volatile* destination, LONG64 exchange, LONG64 comparand);
LONG64 WINAPI InterlockedExchangeAdd64(LONG64 volatile* addend, LONG64 value);
LONG64 WINAPI InterlockedAnd64(LONG64 volatile* destination, LONG64 value);
LONG64 WINAPI InterlockedOr64(LONG64 volatile* destination, LONG64 value);

// Clocks. Under the scheduler the program's threads read its virtual clock.
DWORD WINAPI GetTickCount(void);
ULONGLONG WINAPI GetTickCount64(void);
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// One key from the console, without echo and without Enter: a key that sends
// several bytes (an escape sequence, a UTF-8 character) is read whole and
// its first byte returned. The terminal is the user's again when it returns,
// and also when a signal ends or stops the program meanwhile. When standard
// input is not a terminal, one byte of it; at the end of input EOF at once.
int _getch(void);

// This layer is also the runtime's generator: rand() gives 0..32767 (not
// glibc's 0..2^31-1) from one state shared by every thread, so a seed set on
// one thread reaches the threads it starts; with THREAD_DEMOS_RAND=per-thread
// from one state per thread, each starting from seed 1. Declared by
// <stdlib.h>.

} // extern "C"

#endif // _WIN32

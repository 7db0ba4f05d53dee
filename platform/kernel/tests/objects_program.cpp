// A program on every kind of object the layer has, for controlled runs: a
// producer and two consumers on two semaphores and a mutex, threads started
// suspended and let go by a named event, a condition variable on a section,
// a slim lock, interlocked counts, an abandoned mutex and a timed-out wait.
// Every schedule gives the same output. With the argument "deadlock", two
// threads take two mutexes in opposite orders, which always deadlocks. The
// other arguments are small programs with a fault a schedule can find, and
// the same program without it:
//   pulse / set        a reader told of its data by a pulse, which is lost
//                      when it comes before the reader waits; by a set, never
//   if-wait / while-wait  a taker that sleeps on a condition variable under
//                      `if`, which a return without a wake gets past with
//                      nothing to take; under `while`, never
//   ring               one producer and one consumer on two semaphores
//   drained            a wait on a semaphore that nobody releases
//   message            the system's text for an invalid handle, in the
//                      user's language (0), then in US English

#include "win32.h"

#include <stdio.h>
#include <string.h>

enum { kItems = 40, kRing = 4, kConsumers = 2 };

HANDLE g_free;   // empty places in the ring
HANDLE g_filled; // items in the ring
HANDLE g_ringGuard;
HANDLE g_start;
int g_ring[kRing];
int g_in, g_out;

CRITICAL_SECTION g_doneGuard;
CONDITION_VARIABLE g_allDone = CONDITION_VARIABLE_INIT;
int g_done;

SRWLOCK g_totalLock = SRWLOCK_INIT;
long g_total;
LONG volatile g_taken;

void Put(int item)
{
    WaitForSingleObject(g_free, INFINITE);
    WaitForSingleObject(g_ringGuard, INFINITE);
    g_ring[g_in] = item;
    g_in = (g_in + 1) % kRing;
    ReleaseMutex(g_ringGuard);
    ReleaseSemaphore(g_filled, 1, NULL);
}

int Take(void)
{
    WaitForSingleObject(g_filled, INFINITE);
    WaitForSingleObject(g_ringGuard, INFINITE);
    int item = g_ring[g_out];
    g_out = (g_out + 1) % kRing;
    ReleaseMutex(g_ringGuard);
    ReleaseSemaphore(g_free, 1, NULL);
    return item;
}

void Done(void)
{
    EnterCriticalSection(&g_doneGuard);
    ++g_done;
    LeaveCriticalSection(&g_doneGuard);
    WakeConditionVariable(&g_allDone);
}

DWORD WINAPI Producer(LPVOID)
{
    WaitForSingleObject(g_start, INFINITE);
    for (int i = 1; i <= kItems; ++i) Put(i);
    for (int i = 0; i < kConsumers; ++i) Put(0); // one end mark for each consumer
    Done();
    return 0;
}

DWORD WINAPI Consumer(LPVOID)
{
    HANDLE start = OpenEventA(SYNCHRONIZE, FALSE, "start");
    WaitForSingleObject(start, INFINITE);
    CloseHandle(start);
    for (int item; (item = Take()) != 0;) {
        AcquireSRWLockExclusive(&g_totalLock);
        g_total += item;
        ReleaseSRWLockExclusive(&g_totalLock);
        InterlockedIncrement(&g_taken);
    }
    Done();
    return 0;
}

HANDLE g_left;

DWORD WINAPI Leaver(LPVOID)
{
    WaitForSingleObject(g_left, INFINITE);
    return 0; // ends holding it
}

HANDLE g_first, g_second;

DWORD WINAPI FirstThenSecond(LPVOID)
{
    WaitForSingleObject(g_first, INFINITE);
    Sleep(10);
    WaitForSingleObject(g_second, INFINITE);
    ReleaseMutex(g_second);
    ReleaseMutex(g_first);
    return 0;
}

DWORD WINAPI SecondThenFirst(LPVOID)
{
    WaitForSingleObject(g_second, INFINITE);
    Sleep(10);
    WaitForSingleObject(g_first, INFINITE);
    ReleaseMutex(g_first);
    ReleaseMutex(g_second);
    return 0;
}

int Deadlock(void)
{
    g_first = CreateMutexA(NULL, FALSE, "first");
    g_second = CreateMutexA(NULL, FALSE, "second");
    HANDLE threads[2];
    threads[0] = CreateThread(NULL, 0, FirstThenSecond, NULL, 0, NULL);
    threads[1] = CreateThread(NULL, 0, SecondThenFirst, NULL, 0, NULL);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    printf("both ended\n");
    return 0;
}

HANDLE g_dataReady; // automatic: one reader through per set
HANDLE g_listening; // the reader is about to wait
int g_data;

DWORD WINAPI Reader(LPVOID)
{
    SetEvent(g_listening);
    WaitForSingleObject(g_dataReady, INFINITE);
    printf("read %d\n", g_data);
    return 0;
}

int Told(bool byPulse)
{
    g_dataReady = CreateEventA(NULL, FALSE, FALSE, "dados_prontos");
    g_listening = CreateEventA(NULL, TRUE, FALSE, NULL);
    HANDLE reader = CreateThread(NULL, 0, Reader, NULL, 0, NULL);
    WaitForSingleObject(g_listening, INFINITE);
    g_data = 42;
    if (byPulse) PulseEvent(g_dataReady);
    else SetEvent(g_dataReady);
    WaitForSingleObject(reader, INFINITE);
    CloseHandle(reader);
    return 0;
}

CRITICAL_SECTION g_stockGuard;
CONDITION_VARIABLE g_stocked = CONDITION_VARIABLE_INIT;
int g_stock;

DWORD WINAPI Taker(LPVOID loops)
{
    EnterCriticalSection(&g_stockGuard);
    if (loops) {
        while (g_stock == 0) SleepConditionVariableCS(&g_stocked, &g_stockGuard, INFINITE);
    } else if (g_stock == 0) {
        SleepConditionVariableCS(&g_stocked, &g_stockGuard, INFINITE);
    }
    int taken = g_stock > 0;
    if (taken) --g_stock;
    LeaveCriticalSection(&g_stockGuard);
    printf(taken ? "took one\n" : "took from an empty stock\n");
    return taken ? 0 : 1;
}

int Stocked(bool loops)
{
    InitializeCriticalSection(&g_stockGuard);
    HANDLE taker = CreateThread(NULL, 0, Taker, loops ? &g_stock : NULL, 0, NULL);
    EnterCriticalSection(&g_stockGuard);
    ++g_stock;
    LeaveCriticalSection(&g_stockGuard);
    WakeConditionVariable(&g_stocked);
    WaitForSingleObject(taker, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(taker, &code);
    CloseHandle(taker);
    return (int)code;
}

enum { kRingItems = 6 };

DWORD WINAPI RingProducer(LPVOID)
{
    for (int i = 1; i <= kRingItems; ++i) Put(i);
    return 0;
}

int Ring(void)
{
    g_free = CreateSemaphoreA(NULL, 2, 2, "livres");
    g_filled = CreateSemaphoreA(NULL, 0, 2, "cheios");
    g_ringGuard = CreateMutexA(NULL, FALSE, NULL);
    HANDLE producer = CreateThread(NULL, 0, RingProducer, NULL, 0, NULL);
    long total = 0;
    for (int i = 0; i < kRingItems; ++i) total += Take();
    WaitForSingleObject(producer, INFINITE);
    printf("items %d, total %ld\n", kRingItems, total);
    return total == kRingItems * (kRingItems + 1) / 2 ? 0 : 1;
}

// A consumer with nobody to produce: stuck on an empty semaphore.
int Drained(void)
{
    g_filled = CreateSemaphoreA(NULL, 0, 2, NULL);
    WaitForSingleObject(g_filled, INFINITE);
    return 0;
}

int Message(void)
{
    const DWORD languages[] = {0, 0x0409};
    for (int i = 0; i < 2; ++i) {
        char text[512];
        if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, NULL, ERROR_INVALID_HANDLE, languages[i], text, sizeof text,
                           NULL) == 0)
            return 1;
        fputs(text, stdout);
    }
    return 0;
}

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "drained") == 0) return Drained();
    if (strcmp(mode, "deadlock") == 0) return Deadlock();
    if (strcmp(mode, "pulse") == 0 || strcmp(mode, "set") == 0) return Told(mode[0] == 'p');
    if (strcmp(mode, "if-wait") == 0 || strcmp(mode, "while-wait") == 0) return Stocked(mode[0] == 'w');
    if (strcmp(mode, "ring") == 0) return Ring();
    if (strcmp(mode, "message") == 0) return Message();

    g_free = CreateSemaphoreA(NULL, kRing, kRing, NULL);
    g_filled = CreateSemaphoreA(NULL, 0, kRing, NULL);
    g_ringGuard = CreateMutexA(NULL, FALSE, NULL);
    g_start = CreateEventA(NULL, TRUE, FALSE, "start");
    InitializeCriticalSectionAndSpinCount(&g_doneGuard, 100);

    HANDLE threads[1 + kConsumers];
    threads[0] = CreateThread(NULL, 0, Producer, NULL, CREATE_SUSPENDED, NULL);
    for (int i = 1; i <= kConsumers; ++i) threads[i] = CreateThread(NULL, 0, Consumer, NULL, CREATE_SUSPENDED, NULL);
    for (HANDLE thread : threads) ResumeThread(thread);

    HANDLE never = CreateEventA(NULL, FALSE, FALSE, NULL);
    printf("a wait for an unset event: %s\n", WaitForSingleObject(never, 50) == WAIT_TIMEOUT ? "timed out" : "wrong");
    SetEvent(g_start);

    EnterCriticalSection(&g_doneGuard);
    while (g_done < 1 + kConsumers) SleepConditionVariableCS(&g_allDone, &g_doneGuard, INFINITE);
    LeaveCriticalSection(&g_doneGuard);
    WaitForMultipleObjects(1 + kConsumers, threads, TRUE, INFINITE);
    printf("items %ld, total %ld\n", (long)g_taken, g_total);

    g_left = CreateMutexA(NULL, FALSE, NULL);
    HANDLE leaver = CreateThread(NULL, 0, Leaver, NULL, 0, NULL);
    WaitForSingleObject(leaver, INFINITE);
    printf("a mutex left by its owner: %s\n",
           WaitForSingleObject(g_left, INFINITE) == WAIT_ABANDONED_0 ? "abandoned" : "wrong");
    return 0;
}

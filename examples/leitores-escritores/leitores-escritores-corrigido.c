// leitores-escritores, fixed: a turnstile before the lock. A reader passes
// through it on the way in; the writer holds it while it waits for the
// lock, so the readers that come meanwhile wait behind it, and the writer
// waits only for those already reading.

#include <windows.h>
#include <process.h>
#include <stdio.h>

#define LEITORES 3
#define LEITURAS 6
#define ESCRITAS 2

SRWLOCK trava;
CRITICAL_SECTION catraca;
int dado = 0;
LONG leituras = 0;

unsigned __stdcall Leitor(void* parametro)
{
    int numero = (int)(INT_PTR)parametro;
    Sleep(numero * 3); // the readers come one after another
    for (int i = 0; i < LEITURAS; i++) {
        EnterCriticalSection(&catraca);
        LeaveCriticalSection(&catraca);
        AcquireSRWLockShared(&trava);
        Sleep(10); // reading takes a while
        ReleaseSRWLockShared(&trava);
        InterlockedIncrement(&leituras);
        Sleep(2);
    }
    return 0;
}

unsigned __stdcall Escritor(void* parametro)
{
    (void)parametro;
    Sleep(5); // the readers are already in
    for (int i = 0; i < ESCRITAS; i++) {
        EnterCriticalSection(&catraca);
        AcquireSRWLockExclusive(&trava);
        LeaveCriticalSection(&catraca);
        dado++;
        ReleaseSRWLockExclusive(&trava);
        Sleep(5);
    }
    return 0;
}

int main(void)
{
    HANDLE threads[LEITORES + 1];

    InitializeSRWLock(&trava);
    InitializeCriticalSection(&catraca);
    for (int i = 0; i < LEITORES; i++)
        threads[i] = (HANDLE)_beginthreadex(NULL, 0, Leitor, (void*)(INT_PTR)i, 0, NULL);
    threads[LEITORES] = (HANDLE)_beginthreadex(NULL, 0, Escritor, NULL, 0, NULL);
    WaitForMultipleObjects(LEITORES + 1, threads, TRUE, INFINITE);
    for (int i = 0; i <= LEITORES; i++)
        CloseHandle(threads[i]);
    DeleteCriticalSection(&catraca);

    printf("%ld leituras, dado = %d\n", (long)leituras, dado);
    return dado == ESCRITAS ? 0 : 1;
}

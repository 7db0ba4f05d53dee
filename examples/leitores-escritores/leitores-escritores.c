// leitores-escritores: three readers read a shared value under an SRW lock
// in shared mode, each holding it for a while and coming back soon after; a
// writer wants it in exclusive mode. A reader may take the lock while
// another reader holds it, so the readers hand it on among themselves and
// the writer waits until they have all finished: it is shut out, not
// deadlocked, and the program ends well. What shows the fault is how long
// the writer waited while the others ran (thread-demos explore
// --starvation 40).

#include <windows.h>
#include <process.h>
#include <stdio.h>

#define LEITORES 3
#define LEITURAS 6
#define ESCRITAS 2

SRWLOCK trava;
int dado = 0;
LONG leituras = 0;

unsigned __stdcall Leitor(void* parametro)
{
    int numero = (int)(INT_PTR)parametro;
    Sleep(numero * 3); // the readers come one after another
    for (int i = 0; i < LEITURAS; i++) {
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
        AcquireSRWLockExclusive(&trava);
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
    for (int i = 0; i < LEITORES; i++)
        threads[i] = (HANDLE)_beginthreadex(NULL, 0, Leitor, (void*)(INT_PTR)i, 0, NULL);
    threads[LEITORES] = (HANDLE)_beginthreadex(NULL, 0, Escritor, NULL, 0, NULL);
    WaitForMultipleObjects(LEITORES + 1, threads, TRUE, INFINITE);
    for (int i = 0; i <= LEITORES; i++)
        CloseHandle(threads[i]);

    printf("%ld leituras, dado = %d\n", (long)leituras, dado);
    return dado == ESCRITAS ? 0 : 1;
}

// contador, fixed: each increment happens inside a critical section, so no
// thread reads the counter between another's read and write.

#include <windows.h>
#include <process.h>
#include <stdio.h>

#define INCREMENTOS 100

LONG contador = 0;
CRITICAL_SECTION secao;

unsigned __stdcall Somador(void* parametro)
{
    (void)parametro;
    for (int i = 0; i < INCREMENTOS; i++) {
        EnterCriticalSection(&secao);
        contador++;
        LeaveCriticalSection(&secao);
    }
    return 0;
}

int main(void)
{
    HANDLE threads[2];

    InitializeCriticalSection(&secao);
    for (int i = 0; i < 2; i++) {
        threads[i] = (HANDLE)_beginthreadex(NULL, 0, Somador, NULL, 0, NULL);
        if (threads[i] == NULL) {
            printf("Erro ao criar a thread %d\n", i);
            return 1;
        }
    }
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    for (int i = 0; i < 2; i++)
        CloseHandle(threads[i]);
    DeleteCriticalSection(&secao);

    printf("contador = %ld (esperado %d)\n", (long)contador, 2 * INCREMENTOS);
    return contador == 2 * INCREMENTOS ? 0 : 1;
}

// contador: two threads add to one counter without a lock. Each increment is
// a read, an add and a write: a thread that reads between another's read and
// write makes that thread's increment lost, and the total comes out short.

#include <windows.h>
#include <process.h>
#include <stdio.h>

#define INCREMENTOS 100

volatile LONG contador = 0;

unsigned __stdcall Somador(void* parametro)
{
    (void)parametro;
    for (int i = 0; i < INCREMENTOS; i++)
        contador++; // read, add, write: not one step
    return 0;
}

int main(void)
{
    HANDLE threads[2];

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

    printf("contador = %ld (esperado %d)\n", (long)contador, 2 * INCREMENTOS);
    return contador == 2 * INCREMENTOS ? 0 : 1;
}

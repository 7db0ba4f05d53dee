// condicao-sem-laco: two consumers take items from a queue, sleeping on a
// condition variable while it is empty; the producer adds the items one at a
// time and wakes every sleeper. A consumer checks the queue under `if`: woken
// together with the other, it takes an item without looking again, after
// the other one took the only item there was.

#include <windows.h>
#include <process.h>
#include <stdio.h>

#define ITENS 4

CRITICAL_SECTION secao;
CONDITION_VARIABLE temItem;
int naFila = 0;
int erros = 0;

unsigned __stdcall Consumidor(void* parametro)
{
    (void)parametro;
    for (int i = 0; i < ITENS / 2; i++) {
        EnterCriticalSection(&secao);
        if (naFila == 0) // once woken, the queue is taken as not empty
            SleepConditionVariableCS(&temItem, &secao, INFINITE);
        if (naFila == 0) {
            printf("Consumidor tirou um item de uma fila vazia\n");
            erros++;
        }
        naFila--;
        LeaveCriticalSection(&secao);
    }
    return 0;
}

unsigned __stdcall Produtor(void* parametro)
{
    (void)parametro;
    for (int i = 0; i < ITENS; i++) {
        EnterCriticalSection(&secao);
        naFila++;
        WakeAllConditionVariable(&temItem);
        LeaveCriticalSection(&secao);
    }
    return 0;
}

int main(void)
{
    HANDLE threads[3];

    InitializeCriticalSection(&secao);
    InitializeConditionVariable(&temItem);
    threads[0] = (HANDLE)_beginthreadex(NULL, 0, Consumidor, NULL, 0, NULL);
    threads[1] = (HANDLE)_beginthreadex(NULL, 0, Consumidor, NULL, 0, NULL);
    threads[2] = (HANDLE)_beginthreadex(NULL, 0, Produtor, NULL, 0, NULL);
    WaitForMultipleObjects(3, threads, TRUE, INFINITE);
    for (int i = 0; i < 3; i++)
        CloseHandle(threads[i]);
    DeleteCriticalSection(&secao);

    if (erros == 0)
        printf("Os %d itens foram consumidos\n", ITENS);
    return erros == 0 ? 0 : 1;
}

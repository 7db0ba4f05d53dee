// condicao-sem-laco, fixed: the consumer looks at the queue again each time
// it wakes (`while`), so a wake-up whose item another consumer took sends
// it back to sleep.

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
        while (naFila == 0) // woken, look again: another may have taken it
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

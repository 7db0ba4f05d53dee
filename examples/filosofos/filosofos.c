// filosofos: five philosophers at a round table, a fork (a mutex) between
// each two. Each takes the fork on the left, then the one on the right. When
// all five hold their left fork at once, each waits for the right one
// forever: a deadlock.

#include <windows.h>
#include <process.h>
#include <stdio.h>

#define FILOSOFOS 5
#define REFEICOES 2

HANDLE garfos[FILOSOFOS];

unsigned __stdcall Filosofo(void* parametro)
{
    int i = (int)(INT_PTR)parametro;
    int esquerdo = i, direito = (i + 1) % FILOSOFOS;

    for (int refeicao = 0; refeicao < REFEICOES; refeicao++) {
        WaitForSingleObject(garfos[esquerdo], INFINITE);
        WaitForSingleObject(garfos[direito], INFINITE);
        Sleep(1); // come
        ReleaseMutex(garfos[direito]);
        ReleaseMutex(garfos[esquerdo]);
    }
    return 0;
}

int main(void)
{
    HANDLE threads[FILOSOFOS];

    for (int i = 0; i < FILOSOFOS; i++)
        garfos[i] = CreateMutexA(NULL, FALSE, NULL);
    for (int i = 0; i < FILOSOFOS; i++)
        threads[i] = (HANDLE)_beginthreadex(NULL, 0, Filosofo, (void*)(INT_PTR)i, 0, NULL);
    WaitForMultipleObjects(FILOSOFOS, threads, TRUE, INFINITE);
    for (int i = 0; i < FILOSOFOS; i++) {
        CloseHandle(threads[i]);
        CloseHandle(garfos[i]);
    }
    printf("Todos os filosofos comeram %d vezes\n", REFEICOES);
    return 0;
}

// filosofos, fixed: each philosopher takes the lower-numbered of its two
// forks first. The last one then reaches for fork 0 before fork 4, so the
// five can never each hold one fork and wait for the next: no cycle, no
// deadlock.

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
    int primeiro = esquerdo < direito ? esquerdo : direito;
    int segundo = esquerdo < direito ? direito : esquerdo;

    for (int refeicao = 0; refeicao < REFEICOES; refeicao++) {
        WaitForSingleObject(garfos[primeiro], INFINITE);
        WaitForSingleObject(garfos[segundo], INFINITE);
        Sleep(1); // come
        ReleaseMutex(garfos[segundo]);
        ReleaseMutex(garfos[primeiro]);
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

// evento-perdido: the main thread prepares some data and tells the worker
// with PulseEvent. A pulse wakes only a thread already waiting: when the
// worker has not reached its wait yet, the pulse is lost, and the worker
// waits for an event that never comes.

#include <windows.h>
#include <process.h>
#include <stdio.h>

HANDLE dadosProntos;
int dados = 0;

unsigned __stdcall Trabalhador(void* parametro)
{
    (void)parametro;
    WaitForSingleObject(dadosProntos, INFINITE);
    printf("Trabalhador recebeu %d\n", dados);
    return 0;
}

int main(void)
{
    dadosProntos = CreateEventA(NULL, TRUE, FALSE, NULL); // manual reset, not set
    HANDLE trabalhador = (HANDLE)_beginthreadex(NULL, 0, Trabalhador, NULL, 0, NULL);

    dados = 42;
    PulseEvent(dadosProntos); // wakes whoever waits now, then resets

    WaitForSingleObject(trabalhador, INFINITE);
    CloseHandle(trabalhador);
    CloseHandle(dadosProntos);
    return 0;
}

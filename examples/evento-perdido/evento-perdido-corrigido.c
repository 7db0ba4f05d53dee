// evento-perdido, fixed: SetEvent leaves the event set until the worker has
// seen it, so the worker finds it whether it waits before or after.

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
    SetEvent(dadosProntos); // stays set: a later wait returns at once

    WaitForSingleObject(trabalhador, INFINITE);
    CloseHandle(trabalhador);
    CloseHandle(dadosProntos);
    return 0;
}

// produtor-consumidor, fixed: the producer waits on vagas for a free slot
// before it writes, so it never writes over a number not yet taken.

#include <windows.h>
#include <process.h>
#include <stdio.h>

#define TAMANHO 2
#define ITENS 6

int buffer[TAMANHO];
// Only the producer moves entrada and only the consumer moves saida, so neither index needs a
// lock.
int entrada = 0, saida = 0;
HANDLE vagas, itens;

unsigned __stdcall Produtor(void* parametro)
{
    (void)parametro;
    for (int numero = 1; numero <= ITENS; numero++) {
        WaitForSingleObject(vagas, INFINITE); // a free slot first
        buffer[entrada] = numero;
        entrada = (entrada + 1) % TAMANHO;
        // Counted only after the number is stored, so a consumer past its wait finds it there.
        ReleaseSemaphore(itens, 1, NULL);
    }
    return 0;
}

unsigned __stdcall Consumidor(void* parametro)
{
    (void)parametro;
    for (int esperado = 1; esperado <= ITENS; esperado++) {
        WaitForSingleObject(itens, INFINITE);
        int numero = buffer[saida];
        saida = (saida + 1) % TAMANHO;
        // Given back only once the number is copied out; sooner, the producer could overwrite it.
        ReleaseSemaphore(vagas, 1, NULL);
        if (numero != esperado) {
            printf("Consumidor: esperava %d, recebeu %d\n", esperado, numero);
            return 1;
        }
    }
    return 0;
}

int main(void)
{
    // Both slots start free and no item is ready: the producer can write 1 and 2, then waits for
    // the consumer to free a slot.
    vagas = CreateSemaphoreA(NULL, TAMANHO, TAMANHO, NULL);
    itens = CreateSemaphoreA(NULL, 0, ITENS, NULL);
    HANDLE threads[2];
    threads[0] = (HANDLE)_beginthreadex(NULL, 0, Produtor, NULL, 0, NULL);
    threads[1] = (HANDLE)_beginthreadex(NULL, 0, Consumidor, NULL, 0, NULL);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);

    DWORD resultado;
    // The consumer's 0 or 1 becomes the program's exit code, read while its handle is open.
    GetExitCodeThread(threads[1], &resultado);
    for (int i = 0; i < 2; i++)
        CloseHandle(threads[i]);
    CloseHandle(vagas);
    CloseHandle(itens);
    if (resultado == 0)
        printf("Todos os %d itens chegaram em ordem\n", ITENS);
    return (int)resultado;
}

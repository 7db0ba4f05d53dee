// A learner's kind of program, built with its memory watched, for controlled
// runs. By its argument:
//   plain   two threads add 100 each to a plain int, without a lock; prints
//           the total (200 only where no update was lost) and status 1 short
//   atomic  the same with C11 atomics (fetch_add, a compare-exchange loop,
//           exchange), then the main thread waits in a loop on a flag that a
//           worker sets: always 200 and "pronto"
//   stack   a thread that works on its own stack's arrays only, and one that
//           writes a variable on the main thread's stack through a pointer
//   copy    structures copied whole and a packed one's fields, as a thread
//           and the main thread hand them over: always the same sums

#include "win32.h"

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#define INCREMENTOS 100

int contador;
atomic_int contador_atomico;
atomic_long trocas;
atomic_int pronto;
int bandeira;

unsigned __stdcall Somador(void* parametro)
{
    (void)parametro;
    for (int i = 0; i < INCREMENTOS; i++)
        contador++;
    return 0;
}

unsigned __stdcall SomadorAtomico(void* parametro)
{
    (void)parametro;
    for (int i = 0; i < INCREMENTOS / 2; i++)
        atomic_fetch_add(&contador_atomico, 1);
    for (int i = 0; i < INCREMENTOS / 2; i++) {
        int visto = atomic_load(&contador_atomico);
        while (!atomic_compare_exchange_weak(&contador_atomico, &visto, visto + 1)) {
        }
    }
    atomic_exchange(&trocas, 7L);
    return 0;
}

unsigned __stdcall Sinaleiro(void* parametro)
{
    (void)parametro;
    bandeira = 1;
    atomic_store(&pronto, 1);
    return 0;
}

unsigned __stdcall SoNaPilha(void* parametro)
{
    (void)parametro;
    int quadrados[64];
    int soma = 0;
    for (int vez = 0; vez < 20; vez++)
        for (int i = 0; i < 64; i++) {
            quadrados[i] = i * i;
            soma += quadrados[i];
        }
    return soma == 20 * 85344 ? 0 : 1;
}

unsigned __stdcall Escritor(void* parametro)
{
    int* resultado = parametro;
    *resultado = 42;
    return 0;
}

struct Registro {
    long a, b, c, d;
    char nome[24];
};

struct __attribute__((packed)) Apertado {
    char marca;
    int valor;
    long grande;
};

struct Registro compartilhado;
struct Apertado apertado;

unsigned __stdcall Copiador(void* parametro)
{
    (void)parametro;
    struct Registro local = {1, 2, 3, 4, "copiado"};
    compartilhado = local;
    apertado.valor = 5;
    apertado.grande = 6;
    return 0;
}

static HANDLE Inicia(unsigned(__stdcall* rotina)(void*), void* parametro)
{
    return (HANDLE)_beginthreadex(NULL, 0, rotina, parametro, 0, NULL);
}

static void Espera(HANDLE a, HANDLE b)
{
    HANDLE threads[2] = {a, b};
    WaitForMultipleObjects(b ? 2 : 1, threads, TRUE, INFINITE);
    CloseHandle(a);
    if (b) CloseHandle(b);
}

int main(int argc, char** argv)
{
    const char* modo = argc > 1 ? argv[1] : "plain";
    if (strcmp(modo, "plain") == 0) {
        Espera(Inicia(Somador, NULL), Inicia(Somador, NULL));
        printf("contador = %d\n", contador);
        return contador == 2 * INCREMENTOS ? 0 : 1;
    }
    if (strcmp(modo, "atomic") == 0) {
        HANDLE a = Inicia(SomadorAtomico, NULL), b = Inicia(SomadorAtomico, NULL);
        HANDLE sinaleiro = Inicia(Sinaleiro, NULL);
        while (!atomic_load(&pronto)) {
        }
        while (!bandeira) {
        }
        Espera(a, b);
        Espera(sinaleiro, NULL);
        printf("contador = %d, trocas = %ld, pronto\n", atomic_load(&contador_atomico), atomic_load(&trocas));
        return atomic_load(&contador_atomico) == 2 * INCREMENTOS ? 0 : 1;
    }
    if (strcmp(modo, "stack") == 0) {
        int resultado = 0;
        HANDLE sozinho = Inicia(SoNaPilha, NULL);
        HANDLE escritor = Inicia(Escritor, &resultado);
        while (resultado == 0) {
        }
        Espera(sozinho, escritor);
        printf("resultado = %d\n", resultado);
        return 0;
    }
    if (strcmp(modo, "copy") == 0) {
        Espera(Inicia(Copiador, NULL), NULL);
        struct Registro visto = compartilhado;
        printf("%ld %s %d %ld\n", visto.a + visto.b + visto.c + visto.d, visto.nome, apertado.valor, apertado.grande);
        return 0;
    }
    printf("no such mode: %s\n", modo);
    return 2;
}

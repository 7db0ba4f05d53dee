// The same kind of program in C++17, built with its memory watched: a
// std::atomic total, a flag waited for in a loop, a vector filled under a
// critical section, objects with virtual functions and an exception on
// each thread. Always "200 100".

#include "win32.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct Parcela {
    virtual ~Parcela() = default;
    virtual int Valor() const { return 1; }
};

struct ParcelaDupla : Parcela {
    int Valor() const override { return 2; }
};

std::atomic<int> total{0};
std::atomic<bool> pronto{false};
std::vector<int> itens;
CRITICAL_SECTION guarda;

unsigned __stdcall Trabalho(void*)
{
    std::unique_ptr<Parcela> parcela = std::make_unique<ParcelaDupla>();
    for (int i = 0; i < 50; ++i) {
        total.fetch_add(parcela->Valor());
        EnterCriticalSection(&guarda);
        itens.push_back(i);
        LeaveCriticalSection(&guarda);
    }
    try {
        throw std::runtime_error("lançada");
    } catch (const std::exception& erro) {
        std::string texto = erro.what();
        if (texto.empty()) return 1;
    }
    pronto.store(true, std::memory_order_release);
    return 0;
}

int main()
{
    InitializeCriticalSection(&guarda);
    HANDLE threads[2];
    for (HANDLE& thread : threads)
        thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Trabalho, nullptr, 0, nullptr));
    while (!pronto.load(std::memory_order_acquire)) {
    }
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    for (HANDLE thread : threads)
        CloseHandle(thread);
    DeleteCriticalSection(&guarda);
    std::printf("%d %zu\n", total.load(), itens.size());
    return total.load() == 200 && itens.size() == 100 ? 0 : 1;
}

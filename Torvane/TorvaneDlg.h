// Torvane / TorvaneBug: the main dialog, the shared record and its writers.
#pragma once

#include <atomic>

#include "dialogs.h"

#ifndef TORVANE_GUARDED
#error "the build sets TORVANE_GUARDED to 1 (Torvane) or 0 (TorvaneBug)"
#endif

// One member of the record: always read and written whole. Nothing orders
// the members against each other; that is what the lesson shows.
class Member {
public:
    Member& operator=(LONG value) {
        value_.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator LONG() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<LONG> value_{0};
};

// Ten members, each stamped by the writers with their thread id.
struct Record {
    Member membro1, membro2, membro3, membro4, membro5;
    Member membro6, membro7, membro8, membro9, membro10;
};

extern Record SharedRecord;

#if TORVANE_GUARDED
extern CRITICAL_SECTION g_guard;
#endif

UINT WriterThread(LPVOID parameter);
void ShowLastError(const char* text);

class TorvaneDlg : public dialogs::Dialog {
public:
    explicit TorvaneDlg(dialogs::Window* parent = nullptr);

    const dialogs::MessageMap* GetMessageMap() const override;
    static const dialogs::MessageMap messageMap;

protected:
    HICON appIcon;

    void DoDataExchange(dialogs::DataExchange* exchange) override;
    BOOL OnInitDialog() override;

    void OnPaintDlg();
    HCURSOR OnDragIcon();
    void OnCreateThread();
    void OnShowData();

private:
    static const dialogs::MessageMapEntry messageEntries[];
};

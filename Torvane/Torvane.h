// Torvane / TorvaneBug: the application object.
//
// One set of sources builds both programs; TORVANE_GUARDED (set by each
// program's build) says whether the shared record is guarded.
#pragma once

#include "dialogs.h"

class TorvaneApp : public dialogs::Application {
public:
    TorvaneApp();

    const dialogs::MessageMap* GetMessageMap() const override;
    BOOL InitInstance() override;

    static const dialogs::MessageMap messageMap;

private:
    static const dialogs::MessageMapEntry messageEntries[];
};

extern TorvaneApp g_app;

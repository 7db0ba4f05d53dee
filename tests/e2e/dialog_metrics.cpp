// Prints, in pixels on the current display, the client size of dialog 102
// of a program's resource script ("<width> <height>") and the rectangle of
// the second member's box ("<x> <y> <width> <height>"), through the class
// library's own entry and units, for the end-to-end test to compare with and
// to look at in the real window.

#include <stdio.h>

#include <resource.h>

#include "dialogs.h"

class MetricsApp : public dialogs::Application {
public:
    BOOL InitInstance() override {
        const dialogs::DialogTemplate* dialog = dialogs::FindDialogTemplate(IDD_TORVANE_DIALOG);
        if (dialog == nullptr) {
            fprintf(stderr, "dialog_metrics: no dialog %d\n", IDD_TORVANE_DIALOG);
            exitCode = 1;
            return FALSE;
        }
        dialogs::BaseUnits base = dialogs::MeasureBaseUnits(dialog->font);
        printf("%d %d\n", dialogs::DialogUnitsToPixelsX(dialog->cx, base),
               dialogs::DialogUnitsToPixelsY(dialog->cy, base));
        for (int i = 0; i < dialog->controlCount; ++i) {
            const dialogs::ControlTemplate& box = dialog->controls[i];
            if (box.id != IDC_MEMBRO2) continue;
            printf("%d %d %d %d\n", dialogs::DialogUnitsToPixelsX(box.x, base),
                   dialogs::DialogUnitsToPixelsY(box.y, base),
                   dialogs::DialogUnitsToPixelsX(box.cx, base),
                   dialogs::DialogUnitsToPixelsY(box.cy, base));
        }
        return FALSE;
    }
    int ExitInstance() override { return exitCode; }

private:
    int exitCode = 0;
};

MetricsApp g_app;

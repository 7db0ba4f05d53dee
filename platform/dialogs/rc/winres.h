/* What the programs' resource scripts take from <winres.h> when the Linux
   build compiles them: the library's style bits and the few names beside
   them. The Windows build's compiler finds the system's own winres.h. */
#ifndef DIALOGS_RC_WINRES_H
#define DIALOGS_RC_WINRES_H

#include "../window_styles.h"

#define LANG_ENGLISH 0x09
#define SUBLANG_ENGLISH_US 0x01

#define IDC_STATIC (-1)
#define VS_VERSION_INFO 1

#endif

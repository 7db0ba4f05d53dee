// Resource ids of Torvane, shared by the resource script and the dialog
// sources. TorvaneBug's resource.h defines the same names.
//
// Every edit box stands beside the label of its member; Create Thread took
// the id 1004 between the fourth and the fifth box.
#ifndef TORVANE_RESOURCE_H
#define TORVANE_RESOURCE_H

#define IDD_TORVANE_DIALOG          102
#define IDR_MAINFRAME               128

#define IDC_MEMBRO1                 1000
#define IDC_MEMBRO2                 1001
#define IDC_MEMBRO3                 1002
#define IDC_MEMBRO4                 1003
#define IDC_CREATE_THREAD           1004
#define IDC_MEMBRO5                 1005
#define IDC_MEMBRO6                 1006
#define IDC_MEMBRO7                 1007
#define IDC_MEMBRO8                 1008
#define IDC_MEMBRO9                 1009
#define IDC_MEMBRO10                1010
#define IDC_SHOW_DATA               1011

#endif

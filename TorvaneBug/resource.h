// Resource ids of TorvaneBug, shared by the resource script and the dialog
// sources. Torvane's resource.h defines the same names.
//
// The edit boxes are numbered in the order of the record's members. In this
// build the right-hand column does not follow its labels: IDC_MEMBRO6 sits
// beside "Membro10:", IDC_MEMBRO9 beside "Membro6:".
#ifndef TORVANEBUG_RESOURCE_H
#define TORVANEBUG_RESOURCE_H

#define IDD_TORVANE_DIALOG          102
#define IDR_MAINFRAME               128

#define IDC_MEMBRO1                 1000
#define IDC_MEMBRO2                 1001
#define IDC_MEMBRO3                 1002
#define IDC_MEMBRO4                 1003
#define IDC_MEMBRO5                 1004
#define IDC_MEMBRO6                 1005
#define IDC_MEMBRO7                 1006
#define IDC_MEMBRO8                 1007
#define IDC_MEMBRO9                 1008
#define IDC_MEMBRO10                1009
#define IDC_CREATE_THREAD           1010
#define IDC_SHOW_DATA               1011

#endif

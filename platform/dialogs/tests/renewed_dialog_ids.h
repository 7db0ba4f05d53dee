// Ids of the renewed dialog's fixture, shared by its script and its source.
#pragma once

#define IDD_RENEWED 100
#define IDC_CHANGE 1000
#define IDC_SHOW 1001
#define IDC_NAME 1002
#define IDC_NOTE 1003
#define IDC_QUIT 1004

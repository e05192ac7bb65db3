// Ids of the patcher's resources. The control ids of the patcher dialog are
// those of core/PatchView.h; the resource compiler cannot read C++ enums, so
// they are repeated here and checked against each other by the front-end.
#pragma once

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_PATCH_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_INSTALL_DIR_RC 1000
#define IDC_BROWSE_RC 1001
#define IDC_FILE_PROGRESS_RC 1002
#define IDC_TOTAL_PROGRESS_RC 1003
#define IDC_START_RC 1004
#define IDC_STATUS_RC 1006
#define IDC_DIR_LABEL_RC 1007
#define IDC_FILE_LABEL_RC 1008
#define IDC_TOTAL_LABEL_RC 1009

#define IDC_ABOUT_ICON 1010
#define IDC_ABOUT_VERSION 1011
#define IDC_ABOUT_SECOND_LINE 1012

// The window-menu command that opens the about box.
#define IDM_ABOUTBOX 0x0010

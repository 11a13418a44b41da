#pragma once
// Numbers of the crash dialog's resources and controls, shared by the resource script and the code.
//
// Engine call -> Windows call: none (numbers only).

#define MX_IDD_CRASH_DIALOG 109
#define MX_IDD_CONTENTS 111
#define MX_IDI_WINDOW_ICON 105
#define MX_IDI_HEADER_PICTURE 110
#define MX_IDA_BUSY 103

#define MX_IDC_SEND 1019
#define MX_IDC_HEADER_EDGE 1020
#define MX_IDC_BUTTON_LINE 1021
#define MX_IDC_DESCRIPTION 1022
#define MX_IDC_PROMPT 1023
#define MX_IDC_USER_TEXT 1025
#define MX_IDC_ANIMATION 1026
#define MX_IDC_PROGRESS 1027
#define MX_IDC_SORRY 1028
#define MX_IDC_LINK 1031
#define MX_IDC_COPY 1032

#define MX_IDC_CONTENTS_TEXT 1041
#define MX_IDC_OPEN_FOLDER 1042
#define MX_IDC_NO_FILE_MANAGER 1043

// The window's resources: identifiers of the main dialog's template, its
// controls, the string table and the icons, and the module that holds them
// (captions and messages in Russian, UTF-8).
#pragma once

#include "framework/resource_module.h"

// Dialog template.
inline constexpr unsigned IDD_TARVO_DIALOG = 102;

// Icons.
inline constexpr unsigned IDR_MAINFRAME = 128;  // application icon: 16, 32, 48, 256 px
inline constexpr unsigned IDI_LAMP_OFF = 131;   // grey: channel off
inline constexpr unsigned IDI_LAMP_ON = 132;    // green: channel on
inline constexpr unsigned IDI_LAMP_ICP = 133;   // blue: channel on with ICP supply
inline constexpr int kLampIconSize = 16;

// Strings: status-line messages.
inline constexpr unsigned IDS_WAITING = 102;  // "Ожидание устройства..."
inline constexpr unsigned IDS_BUSY = 103;     // "Устройство занято"
inline constexpr unsigned IDS_OPEN_FAILED = 104;  // "Не удалось открыть устройство"
inline constexpr unsigned IDS_CONNECTED = 105;     // "Подключен"
inline constexpr unsigned IDS_DISCONNECTED = 106;  // "Устройство отключено"
inline constexpr unsigned IDS_LOAD_FAILED = 107;  // "Не удалось загрузить настройки"
inline constexpr unsigned IDS_BAD_FORMAT = 108;  // "Некорретный формат настроек"
inline constexpr unsigned IDS_BAD_DEVICE_TYPE = 109;  // "Некорректный тип устройства"
inline constexpr unsigned IDS_BAD_SERIAL = 110;  // "Некорректный заводской номер"

// Controls of IDD_TARVO_DIALOG. Series are first..last, inclusive.
inline constexpr unsigned IDC_ADDRESS_LABEL = 1001;
inline constexpr unsigned IDC_ADDRESS = 1002;
inline constexpr unsigned IDC_DEVICE_LIST = 1003;
inline constexpr unsigned IDC_CONNECT = 1004;
inline constexpr unsigned IDC_DISCONNECT = 1005;
inline constexpr unsigned IDC_STATUS = 1006;
inline constexpr unsigned IDC_FREQUENCY_LABEL = 1007;
inline constexpr unsigned IDC_FREQUENCY = 1008;
inline constexpr unsigned IDC_APPLY = 1009;
inline constexpr unsigned IDC_CANCEL = 1010;
inline constexpr unsigned IDC_START = 1011;
inline constexpr unsigned IDC_STOP = 1012;
inline constexpr unsigned IDC_NEW_ADDRESS_LABEL = 1013;

inline constexpr unsigned kModuleBoxes = 14;
inline constexpr unsigned kChannelRows = 4;
inline constexpr unsigned kChannelBoxes = kModuleBoxes * kChannelRows;

inline constexpr unsigned IDC_MODULE_FIRST = 1100;  // three-state module boxes
inline constexpr unsigned IDC_MODULE_LAST = IDC_MODULE_FIRST + kModuleBoxes - 1;
inline constexpr unsigned IDC_MODULE_LAMP_FIRST = 1200;
inline constexpr unsigned IDC_MODULE_LAMP_LAST = IDC_MODULE_LAMP_FIRST + kModuleBoxes - 1;
inline constexpr unsigned IDC_MODULE_SELECT_FIRST = 1300;  // push-like selector toggles "..."
inline constexpr unsigned IDC_MODULE_SELECT_LAST = IDC_MODULE_SELECT_FIRST + kModuleBoxes - 1;

inline constexpr unsigned IDC_ANALOGUE_GROUP = 1901;
inline constexpr unsigned IDC_TEST_LABEL = 1902;
inline constexpr unsigned IDC_TEST = 1903;
inline constexpr unsigned IDC_CHANNEL_LABEL_FIRST = 1910;  // "Канал 1".."Канал 4"
inline constexpr unsigned IDC_CHANNEL_LABEL_LAST = IDC_CHANNEL_LABEL_FIRST + kChannelRows - 1;
inline constexpr unsigned IDC_ICP_FIRST = 1920;
inline constexpr unsigned IDC_ICP_LAST = IDC_ICP_FIRST + kChannelRows - 1;
inline constexpr unsigned IDC_GAIN_FIRST = 1930;
inline constexpr unsigned IDC_GAIN_LAST = IDC_GAIN_FIRST + kChannelRows - 1;

inline constexpr unsigned IDC_CHANNEL_FIRST = 2000;  // channel index 0..55
inline constexpr unsigned IDC_CHANNEL_LAST = IDC_CHANNEL_FIRST + kChannelBoxes - 1;
inline constexpr unsigned IDC_CHANNEL_LAMP_FIRST = 2100;
inline constexpr unsigned IDC_CHANNEL_LAMP_LAST = IDC_CHANNEL_LAMP_FIRST + kChannelBoxes - 1;

inline constexpr unsigned IDC_NEW_ADDRESS = 3000;
// Always hidden: nothing fills or reads them.
inline constexpr unsigned IDC_TRIM = 3001;
inline constexpr unsigned IDC_TRIM_LABEL = 3002;
inline constexpr unsigned IDC_SERIAL = 3003;
inline constexpr unsigned IDC_SERIAL_LABEL = 3004;

// The process's resource module: template IDD_TARVO_DIALOG, the string table
// and the icons. Built on first use; immutable afterwards.
const ResourceModule& TarvoResources();

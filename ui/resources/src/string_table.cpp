// The string table: the status line's messages.
#include <map>
#include <string>

#include "parts.h"
#include "resources/resource.h"

// Strings have a number space of their own: IDS_WAITING and IDD_TARVO_DIALOG are both 102 without
// clashing. Within the map identifiers must differ, since it keeps one entry per key.
std::map<unsigned, std::string> MakeStringTable() {
  return {
      {IDS_WAITING, "Ожидание устройства..."},
      {IDS_BUSY, "Устройство занято"},
      {IDS_OPEN_FAILED, "Не удалось открыть устройство"},
      {IDS_CONNECTED, "Подключен"},
      {IDS_DISCONNECTED, "Устройство отключено"},
      {IDS_LOAD_FAILED, "Не удалось загрузить настройки"},
      {IDS_BAD_FORMAT, "Некорретный формат настроек"},
      {IDS_BAD_DEVICE_TYPE, "Некорректный тип устройства"},
      {IDS_BAD_SERIAL, "Некорректный заводской номер"},
  };
}

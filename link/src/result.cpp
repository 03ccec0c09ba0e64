// Names and descriptions of the link's result codes and lost reasons,
// from their tables in link/link.h.
#include "link/link.h"

const char* link_result_name(int32_t result) {
  switch (result) {
#define LINK_RESULT_NAME(name, value, text) \
  case value:                               \
    return #name;
    LINK_RESULT_MAP(LINK_RESULT_NAME)
#undef LINK_RESULT_NAME
  }
  return nullptr;
}

const char* link_result_text(int32_t result) {
  switch (result) {
#define LINK_RESULT_TEXT(name, value, text) \
  case value:                               \
    return text;
    LINK_RESULT_MAP(LINK_RESULT_TEXT)
#undef LINK_RESULT_TEXT
  }
  return nullptr;
}

const char* link_lost_name(int32_t reason) {
  switch (reason) {
#define LINK_LOST_NAME(name, value, text) \
  case value:                             \
    return #name;
    LINK_LOST_MAP(LINK_LOST_NAME)
#undef LINK_LOST_NAME
  }
  return nullptr;
}

const char* link_lost_text(int32_t reason) {
  switch (reason) {
#define LINK_LOST_TEXT(name, value, text) \
  case value:                             \
    return text;
    LINK_LOST_MAP(LINK_LOST_TEXT)
#undef LINK_LOST_TEXT
  }
  return nullptr;
}

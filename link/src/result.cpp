// Names and descriptions of the link's result codes and lost reasons,
// from their tables in link/link.h. Both tables have the same columns
// (name, value, text), so one pair of case makers serves both.
#include <cstdint>

#include "link/link.h"

#define LINK_CASE_NAME(name, value, text) \
  case value:                             \
    return #name;
#define LINK_CASE_TEXT(name, value, text) \
  case value:                             \
    return text;

const char* link_result_name(int32_t result) {
  switch (result) { LINK_RESULT_MAP(LINK_CASE_NAME) }
  return nullptr;
}

const char* link_result_text(int32_t result) {
  switch (result) { LINK_RESULT_MAP(LINK_CASE_TEXT) }
  return nullptr;
}

const char* link_lost_name(int32_t reason) {
  switch (reason) { LINK_LOST_MAP(LINK_CASE_NAME) }
  return nullptr;
}

const char* link_lost_text(int32_t reason) {
  switch (reason) { LINK_LOST_MAP(LINK_CASE_TEXT) }
  return nullptr;
}

#undef LINK_CASE_NAME
#undef LINK_CASE_TEXT

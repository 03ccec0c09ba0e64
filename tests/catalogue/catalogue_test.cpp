/*
 * Holds the device catalogue to its contents from three sides: codes paired with the names they
 * must give, a walk over the catalogue's own rows, and codes that differ in their upper bits
 * alone. The free look-up functions and the shared instance are checked against each other, so a
 * code must give the same answer by either way. An unknown code has an empty name, not a null
 * pointer.
 */
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <utility>

using tarvo::catalogue::device_model_name;
using tarvo::catalogue::device_type_known;
using tarvo::catalogue::DeviceCatalogue;
using tarvo::catalogue::DeviceModel;
using tarvo::catalogue::kTarvoDeviceType;

namespace {

struct LookupCase {
  int32_t type;
  const char* name;  // "" for an unknown code
};

TEST(DeviceCatalogue, LooksUpCodesByValue) {
  const LookupCase cases[] = {
      {135223, "Tarvo"}, {14, "Orvane"},    {46, "Corvyn"},     {19, "Halvek"},
      {65550, "Nessar"}, {65555, "Pelvor"}, {131107, "Istrel"}, {135216, "Aldrec"},
      {0, ""},           {20, ""},          {21, ""},           {135224, ""},
      {-1, ""},          {-135223, ""},     {INT32_MIN, ""},    {INT32_MAX, ""},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    const char* name = device_model_name(c.type);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.name);
    // Known and named must agree: the empty name is what tells an unknown code.
    EXPECT_EQ(device_type_known(c.type), *c.name != '\0');
  }
}

TEST(DeviceCatalogue, HoldsTheTwentyFiveRowsInOrderWithUniqueCodes) {
  // The rows must be the catalogue's own storage, not copies, for find() to give the address of
  // the row being walked.
  const auto rows = DeviceCatalogue::instance().rows();
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows.front().type, 14);
  EXPECT_EQ(rows.back().type, kTarvoDeviceType);
  EXPECT_STREQ(rows.back().name, "Tarvo");
  EXPECT_EQ(rows.back().group, 21);
  EXPECT_EQ(rows.back().port, 1832);
  std::set<int32_t> codes;
  for (const DeviceModel& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(codes.insert(row.type).second);
    // Every row is found, and the look-up hands out the row's own string.
    EXPECT_EQ(DeviceCatalogue::instance().find(row.type), &row);
    EXPECT_EQ(device_model_name(row.type), row.name);
    if (row.type >= 14 && row.type <= 19) {
      EXPECT_EQ(row.group, row.type);
    }
  }
}

TEST(DeviceCatalogue, UpperHalfOfTheCodeCounts) {
  // 65550 is 14 with bit 16 set: a different model.
  EXPECT_STRNE(device_model_name(65550), device_model_name(14));
  // Compares pointers, not text: repeated look-ups give the same string.
  EXPECT_EQ(device_model_name(14), device_model_name(14));
  // An unsigned code from the network is passed bit for bit.
  EXPECT_FALSE(device_type_known(static_cast<int32_t>(uint32_t{0x80000000u | 14u})));
  EXPECT_TRUE(device_type_known(static_cast<int32_t>(uint32_t{135223u})));
}

}  // namespace

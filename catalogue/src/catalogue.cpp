/*
 * Looks up device models by type code in tables fixed at compile time. One array keeps the order
 * of definition and is what rows() hands out; a second holds pointers into it, sorted by code, for
 * the binary search in find(). The name and known-type queries both rest on find(), and the free
 * functions go through the same constant object that instance() returns.
 */
#include "catalogue/catalogue.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tarvo::catalogue {

namespace {

// The maker's models in the order of definition.
constexpr std::array<DeviceModel, 25> kModels{{
    {14, "Orvane", 14, 1808},     {15, "Belmik", 15, 1808},     {16, "Quessa", 16, 1808},
    {17, "Dramel", 17, 1808},     {18, "Fintor", 18, 1808},     {19, "Halvek", 19, 1808},
    {25, "Ysmara", 0, 7176},      {46, "Corvyn", 0, 502},       {50, "Lumirk", 0, 7176},
    {65550, "Nessar", 14, 1808},  {65555, "Pelvor", 19, 1808},  {69154, "Raskel", 14, 1808},
    {69156, "Sulmet", 14, 1808},  {69160, "Tovrin", 14, 1808},  {69170, "Ulvask", 14, 1808},
    {69172, "Wendro", 14, 1808},  {69176, "Ximora", 14, 1808},  {69208, "Jastel", 14, 1808},
    {131122, "Grovik", 20, 1832}, {131123, "Embrin", 20, 1832}, {131362, "Kalvur", 20, 1832},
    {131378, "Mervik", 20, 1832}, {131107, "Istrel", 20, 1832}, {135216, "Aldrec", 21, 1832},
    {135223, "Tarvo", 21, 1832},
}};

// Row pointers sorted by type code, built by the compiler.
using Index = std::array<const DeviceModel*, kModels.size()>;

constexpr Index make_index() {
  Index index{};
  for (size_t i = 0; i < kModels.size(); ++i) index[i] = &kModels[i];
  // The models are not defined in code order (131107 stands after 131378), and the binary search
  // in find() needs them ascending.
  std::sort(index.begin(), index.end(),
            [](const DeviceModel* a, const DeviceModel* b) { return a->type < b->type; });
  return index;
}

constexpr Index kIndex = make_index();

constexpr bool codes_unique() {
  // Sorting puts equal codes side by side, so comparing neighbours is enough.
  for (size_t i = 1; i < kIndex.size(); ++i)
    if (kIndex[i - 1]->type == kIndex[i]->type) return false;
  return true;
}
static_assert(codes_unique(), "type codes must be unique");

constinit const DeviceCatalogue kCatalogue{};

}  // namespace

const DeviceCatalogue& DeviceCatalogue::instance() { return kCatalogue; }

const DeviceModel* DeviceCatalogue::find(int32_t type) const {
  auto it = std::lower_bound(kIndex.begin(), kIndex.end(), type,
                             [](const DeviceModel* row, int32_t code) { return row->type < code; });
  // The search stops at the first code not below type: 20 lands on the row of 25, so equality must
  // be checked. A code above 135223 gives end(), which is tested first because it must not be
  // dereferenced.
  return it != kIndex.end() && (*it)->type == type ? *it : nullptr;
}

const char* DeviceCatalogue::device_model_name(int32_t type) const {
  const DeviceModel* row = find(type);
  return row ? row->name : "";
}

bool DeviceCatalogue::device_type_known(int32_t type) const { return find(type) != nullptr; }

std::span<const DeviceModel> DeviceCatalogue::rows() const { return kModels; }

const char* device_model_name(int32_t type) { return kCatalogue.device_model_name(type); }

bool device_type_known(int32_t type) { return kCatalogue.device_type_known(type); }

}  // namespace tarvo::catalogue

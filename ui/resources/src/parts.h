// The pieces of the resource module, each built in its own file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "framework/resource_module.h"

DialogTemplate MakeTarvoDialogTemplate();
std::map<unsigned, std::string> MakeStringTable();
std::vector<IconResource> MakeIcons();

/*
 * Joins the three separately built parts into one process-wide module object.
 */
#include "resources/resource.h"

#include "parts.h"

const ResourceModule& TarvoResources() {
  static const ResourceModule module{
      {MakeTarvoDialogTemplate()},
      MakeStringTable(),
      MakeIcons(),
  };
  return module;
}

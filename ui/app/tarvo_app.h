// The application object: runs the main dialog modally for the life of the
// process.
#pragma once

#include "framework/framework.h"

class CTarvoApp : public CWinApp {
 public:
  CTarvoApp();
  bool InitInstance() override;
};

// HostMessage: facts about the host and host maintenance, mixed into job and service classes.
#pragma once

#include "common/utils/config_manager.h"
#include "common/utils/shell_utils.h"

namespace velm {

class HostMessage : public ShellUtils, public ConfigManager {
 public:
  // --- host facts and security labels ---

  // --- base-package purge, upper-layer restore, mirror test, application discovery ---
};

}  // namespace velm

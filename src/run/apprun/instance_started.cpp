// Where a started application instance is told: the records that `velm ps` and `velm stop`
// read are written from here.
#include "common/utils/config_manager.h"
#include "run/apprun/app_run.h"

namespace velm::apprun {

void instance_started(const InstanceStart& instance) {
  // A chroot run has no container to list or stop.
  if (instance.container.empty()) return;
  ConfigManager::record_instance(instance.container, instance.pid, instance.package,
                                 instance.owner);
}

}  // namespace velm::apprun

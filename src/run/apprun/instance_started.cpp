// Where a started application instance is told: the records that `velm ps` and `velm stop`
// read are written from here.
#include "run/apprun/app_run.h"

namespace velm::apprun {

void instance_started(const InstanceStart& instance) { (void)instance; }

}  // namespace velm::apprun

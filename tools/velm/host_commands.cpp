// Host maintenance forms.
#include "commands.h"

namespace velm::cli {

void add_host_commands(Registry&) {}

}  // namespace velm::cli

// Placeholder until the host set-up lands.
#include "host/nat_setup.hpp"

namespace fg::host {
void setupNode() {}
}  // namespace fg::host

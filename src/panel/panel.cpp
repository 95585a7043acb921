// Placeholder until the panel protocol lands.
#include "panel/panel.hpp"

namespace fg::panel {
void getConfig() {}
void getRules() {}
void updateRules() {}
}  // namespace fg::panel

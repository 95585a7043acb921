/*
 * Holds the single process-wide node configuration, created on first access.
 */
#include "panel/records.hpp"

namespace fg {

NodeConfig& nodeConfig() {
  static NodeConfig config;
  return config;
}

}  // namespace fg

// Host set-up after the node configuration arrives: policy routing for the transparent relays,
// per-entry egress NAT, port blocks, the address-set filter and the relay mark rule, then the
// panel's PostUp lines.
#pragma once

namespace fg::host {

void setupNode();

}  // namespace fg::host

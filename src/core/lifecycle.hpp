// Pieces of the agent's life cycle that do not depend on any subsystem.
#pragma once

#include <chrono>
#include <functional>

#include "core/stop_signal.hpp"

namespace fg {

// Installs the SIGINT/SIGTERM handler. Until ArmStopSignals() is called, either signal ends the
// process at once by its default action; afterwards the first one is queued for
// WaitForStopSignal() and later ones are ignored. Also ignores SIGPIPE.
void InstallSignalHandlers();
void ArmStopSignals();
// Blocks until the first SIGINT or SIGTERM after ArmStopSignals(). Returns the signal number.
int WaitForStopSignal();

// Runs `pass` on the calling thread on a grid of `period` counted from now: the first pass one
// period from now, passes never overlap, at most one tick is held while a pass runs (so a pass
// longer than the period is followed at once by the next), further ticks are dropped. Returns
// when `stop` is set.
void RunPeriodic(std::chrono::steady_clock::duration period, const StopSignal& stop,
                 const std::function<void()>& pass);

// Raises the open-files limit to its hard maximum.
void RaiseOpenFilesLimit();

}  // namespace fg

// SIGINT and SIGTERM end a run at once, as users expect; the output files being written are
// made whole first, from the handler, with what had been written so far. A run that leaves a
// saved state or a recorded session ends instead at its next turn (within a slice of virtual
// time), writes every output as at a normal end, and then dies of the signal.
#pragma once

#include <signal.h>

namespace sim {

class OutputFile;
class WavStream;

// The files to make whole when a signal ends the run (nullptr: none). Installs the handlers on
// the first call.
void finish_on_signal(OutputFile* console_log, OutputFile* trace, WavStream* audio);

// SIGINT and SIGTERM held off on this thread while alive (a thread started meanwhile keeps them
// held off for good, so that the handler runs on this one).
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// From now on a signal only asks the run to end (see above). Installs the handlers too.
void end_run_on_signal();
// The signal that asked the run to end, or 0.
int signal_received();
// The run was ended by `sig` (caught by a handler of its own): die_of_received_signal() ends the
// process by it.
void end_by_signal_at_exit(int sig);
// Ends the process by the signal received, as its default action would (when there was one).
void die_of_received_signal();

}  // namespace sim

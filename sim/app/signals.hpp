// SIGINT and SIGTERM end a run at once, as users expect; the output files being written are
// made whole first, from the handler, with what had been written so far.
#pragma once

namespace sim {

class WavStream;

// The audio file to complete when a signal ends the run (nullptr: none any more). Installs the
// handlers the first time.
void finish_on_signal(WavStream* audio);

}  // namespace sim

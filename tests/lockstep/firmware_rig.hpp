// The real firmware image in lockstep: the loader ROM, the image and the media on the board's
// memories and device models, run by our core from reset through the start-up report, the date
// and time dialog and (optionally) a few customers, while the oracle runs the same instructions
// on its own copy of the memories.
//
// How the two see the devices: our core reaches them through this rig's bus port, which brings
// the board's clock up to the core's time and makes the access on the board's bus; every device
// read and write of an instruction is logged. The oracle's device accesses are answered from
// that log in order (a read gets the value our core read; a write must equal ours), so both run
// on the same device behaviour. RAM and ROM: our core uses the board's, the oracle its own copy
// (ROM shared, read-only), compared wherever the oracle stored and in full every 2^20 steps.
// Both charge every access what the memory controller's settings give its bank (as the board's
// CPU does; or 1 cycle with flat_timing), so their cycle counts compare; the board's time runs
// from our core's cycles. Interrupts: the interrupt controller's lines are sampled at every
// boundary and entered on both (the IRQ vector the controller gives ours is where the oracle
// goes too). A polling loop on a device register that cannot change before the next event is
// skipped as the board's CPU skips it (the read waits until then); the wait is added to the
// oracle's count before comparing. The idle mode waits for an interrupt on both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lockstep {

struct FirmwareOptions {
  std::string rom, elf, media;  // defaults: the built ones
  bool customers = false;       // go on past the dialog: customers sent to register 3
  double settle_seconds = 3;    // virtual time run after the dialog (the start picture)
  bool flat_timing = false;     // every access 1 cycle instead of the banks' costs
  std::uint64_t max_instructions = 2'000'000'000;
  std::uint32_t max_reports = 3;
  // For testing the rig: after this many instructions our core's r0 is changed behind the
  // oracle's back (0: never).
  std::uint64_t plant_fault_at = 0;
};

struct FirmwareSummary {
  std::uint64_t compared = 0;    // instructions
  std::uint64_t interrupts = 0;  // IRQ and FIQ entries
  std::uint64_t skipped_polls = 0;
  std::uint64_t device_accesses = 0;
  std::uint64_t differences = 0;
  std::vector<std::string> reached;  // the script's steps done, in order
  bool finished = false;             // the whole script ran
  std::vector<std::string> reports;
  std::string console;
  bool lcd_on = false;  // the panel shows a picture at the end
  double virtual_seconds = 0;
};

FirmwareSummary run_firmware(const FirmwareOptions& o);

}  // namespace lockstep

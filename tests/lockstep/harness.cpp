/*
 * Steps two cores through streams of random instructions and compares them at every boundary. A
 * stream starts from one random memory and one random state, given to both sides. At each boundary
 * the oracle goes first: it tries the next instruction, and one that cannot be compared is taken
 * back and replaced in both memories until one is accepted. Our core then runs that same
 * instruction, and registers, cycles, logged stores and, after a store, the whole memory are
 * compared. The first difference ends the stream, since the two sides no longer share a state.
 */
#include "harness.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>

namespace lockstep {

namespace {

constexpr std::uint32_t kT = 1u << 5, kI = 1u << 7, kF = 1u << 6;

const char* mode_name(std::uint32_t cpsr) {
  switch (cpsr & 0x1F) {
    case 0x10:
      return "User";
    case 0x11:
      return "FIQ";
    case 0x12:
      return "IRQ";
    case 0x13:
      return "Supervisor";
    case 0x17:
      return "Abort";
    case 0x1B:
      return "Undefined";
    case 0x1F:
      return "System";
    default:
      return "invalid mode";
  }
}

// The order is that of the first index of State's r13_14 and spsrs, and of the bank number in
// random_state().
const char* kBankNames[6] = {"usr", "fiq", "irq", "svc", "abt", "und"};

std::string hex(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08" PRIx32, v);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

OracleSide::OracleSide(std::uint32_t size) : mem_(size) {
  // The bus holds a pointer to mem_, the core is created on the address of bus_, and the log
  // points at writes, so this object has to stay at its address while the core lives.
  bus_ = mem_.bus(true);
  cpu_ = mgba_shim_create(&bus_);
  mem_.log = &writes;
}

OracleSide::~OracleSide() {
  mgba_shim_destroy(cpu_);
}

int OracleSide::step() {
  // Cleared first, so that writes holds the stores of one instruction only.
  writes.clear();
  return mgba_shim_step(cpu_);
}

int OracleSide::interrupt(bool irq, bool fiq, std::uint32_t vector) {
  // A FIQ that is taken ends the call, leaving the IRQ for a later boundary. A masked one returns
  // 0 and the IRQ gets its chance.
  if (fiq) {
    if (const int c = mgba_shim_fiq(cpu_)) return c;
  }
  if (!irq) return 0;
  const int c = mgba_shim_irq(cpu_);
  if (c && vector != 0x18) {  // the controller's branch replaces the fetch at 0x18
    // The core has entered at 0x18 by itself. Only r15 is moved to the vector, through set_state()
    // so that the pipeline is refilled from there; the cycles returned stay those of the entry.
    State s = state();
    s.r[15] = vector;
    set_state(s);
  }
  return c;
}

// The undo log is attached for this one step, so undo_ holds just the words that this instruction
// overwrote. If the trial is accepted, it stands as the oracle's real step.
int OracleSide::trial_step() {
  undo_.clear();
  mem_.undo = &undo_;
  const int c = step();
  mem_.undo = nullptr;
  return c;
}

void OracleSide::undo_trial(const State& before) {
  mem_.undo = &undo_;
  // Words go back newest first, so where two stores hit the same word the oldest value wins.
  // Memory has to be restored before set_state(), which refills the pipeline from it.
  mem_.take_back();
  mem_.undo = nullptr;
  writes.clear();
  set_state(before);
}

// ---------------------------------------------------------------------------------------------

std::string disassemble(std::uint32_t op, bool thumb, std::uint32_t addr) {
  char text[96];
  mgba_shim_disassemble(op, thumb, addr, text, sizeof text);
  char line[160];
  if (thumb)
    std::snprintf(line, sizeof line, "%04" PRIx32 "      %s", op & 0xFFFF, text);
  else
    std::snprintf(line, sizeof line, "%08" PRIx32 "  %s", op, text);
  // compare() cuts the mnemonic out of this text: it relies on the hex opcode coming first, with
  // spaces after it.
  return line;
}

std::string describe(const State& s) {
  std::string out;
  char b[64];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(b, sizeof b, "%sr%d=%08" PRIx32, i % 8 ? " " : (i ? "\n    " : ""), i, s.r[i]);
    out += b;
  }
  std::snprintf(b, sizeof b, "\n    cpsr=%08" PRIx32 " (%s%s) spsr=%08" PRIx32, s.cpsr,
                mode_name(s.cpsr), s.cpsr & kT ? ", Thumb" : "", s.spsr);
  out += b;
  return out;
}

std::string state_diff(const State& a, const State& o) {
  std::string out;
  // A shortcut for the usual case of equal states. Past it the text is built field by field.
  if (!std::memcmp(&a, &o, sizeof a)) return out;
  auto line = [&](const std::string& what, std::uint32_t x, std::uint32_t y) {
    if (x != y) out += "  " + what + ": ours " + hex(x) + " oracle " + hex(y) + "\n";
  };
  for (int i = 0; i < 16; ++i) line("r" + std::to_string(i), a.r[i], o.r[i]);
  line("cpsr", a.cpsr, o.cpsr);
  line("spsr", a.spsr, o.spsr);
  for (int i = 0; i < 5; ++i) {
    line("r" + std::to_string(8 + i) + "_usr", a.usr_r8_12[i], o.usr_r8_12[i]);
    line("r" + std::to_string(8 + i) + "_fiq", a.fiq_r8_12[i], o.fiq_r8_12[i]);
  }
  for (int b = 0; b < 6; ++b) {
    line(std::string("r13_") + kBankNames[b], a.r13_14[b][0], o.r13_14[b][0]);
    line(std::string("r14_") + kBankNames[b], a.r13_14[b][1], o.r13_14[b][1]);
    // Bank 0 is skipped because User and System mode have no SPSR.
    if (b) line(std::string("spsr_") + kBankNames[b], a.spsrs[b], o.spsrs[b]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Each store reads size@address=value: a word store of 42 at 0x1000 gives [4@00001000=0000002a].
std::string writes_text(const std::vector<Write>& w) {
  std::string out = "[";
  char b[48];
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::snprintf(b, sizeof b, "%s%u@%08" PRIx32 "=%08" PRIx32, i ? " " : "", w[i].size, w[i].addr,
                  w[i].value);
    out += b;
  }
  return out + "]";
}

// A random register value: mostly addresses in the memory, some small numbers, some anything.
std::uint32_t random_value(Rng& rng, std::uint32_t size) {
  switch (rng.below(10)) {
    case 0:
    case 1:
      return rng.below(64);
    case 2:
    case 3:
    case 4:
      return rng.u32();
    default:
      // Five draws in ten land here, against two for the small numbers and three for arbitrary
      // words, so about half of the loads and stores based on such a register start inside the
      // memory proper rather than a mirror.
      return rng.below(size);
  }
}

State random_state(Rng& rng, std::uint32_t size, bool thumb) {
  State s{};
  const std::uint32_t mode = random_mode(rng);
  s.cpsr = (rng.u32() & 0xF0000000) | mode | (thumb ? kT : 0) | (rng.chance(3) ? kI : 0) |
           (rng.chance(3) ? kF : 0);
  for (int b = 0; b < 6; ++b) {
    s.r13_14[b][0] = rng.below(size) & ~3u;
    s.r13_14[b][1] = random_value(rng, size);
    // Keeps the condition flags, I, F and T random but draws the mode from random_mode(), so an
    // exception return does not load arbitrary mode bits.
    if (b) s.spsrs[b] = (rng.u32() & 0xF00000E0) | random_mode(rng);
  }
  for (int i = 0; i < 5; ++i) {
    s.usr_r8_12[i] = random_value(rng, size);
    s.fiq_r8_12[i] = random_value(rng, size);
  }
  for (int i = 0; i < 8; ++i) s.r[i] = random_value(rng, size);
  // User and System share bank 0, which is why the default covers both.
  const int bank = [&] {
    switch (mode) {
      case 0x11:
        return 1;
      case 0x12:
        return 2;
      case 0x13:
        return 3;
      case 0x17:
        return 4;
      case 0x1B:
        return 5;
      default:
        return 0;
    }
  }();
  // The visible r8 to r14 and SPSR must equal the stored copies of the current mode's bank;
  // otherwise the state would contradict itself before any instruction ran.
  for (int i = 0; i < 5; ++i) s.r[8 + i] = bank == 1 ? s.fiq_r8_12[i] : s.usr_r8_12[i];
  s.r[13] = s.r13_14[bank][0];
  s.r[14] = s.r13_14[bank][1];
  s.spsr = s.spsrs[bank];
  // Starts clear of the vectors and of the end of the memory, aligned for the state: with 0x10000
  // bytes the PC lies from 0x100 to 0xFEFF before rounding down. The memory must be larger than
  // 0x200 bytes.
  s.r[15] = (0x100 + rng.below(size - 0x200)) & (thumb ? ~1u : ~3u);
  return s;
}

// Fills memory with instructions: ARM at the vectors, then blocks of ARM or Thumb code (the
// kind of the stream, or both), a word in eight random data.
void fill(FlatMemory& m, Rng& rng, const Options& o, bool thumb_start) {
  for (std::uint32_t a = 0; a < m.size(); a += 4) {
    const std::uint32_t block = a / 1024;
    // With both kinds allowed, blocks of 1024 bytes alternate and thumb_start picks which kind the
    // even ones get. Without it, 0x400 is in block 1 and holds Thumb code.
    bool thumb = o.thumb_only || (!o.arm_only && ((block + (thumb_start ? 1 : 0)) & 1));
    // Exceptions are entered in ARM state, so the vector area is ARM code even for Thumb-only
    // streams.
    if (a < 0x100) thumb = false;
    if (rng.chance(8)) {
      m.set_word(a, rng.u32());
    } else if (!thumb) {
      m.set_word(a, random_arm(rng));
    } else {
      bool pair;
      const std::uint32_t t = random_thumb(rng, &pair);
      if (pair) {
        // A pair fills the word, its first halfword in the low 16 bits, which is the lower
        // address.
        m.set_word(a, t);
      } else {
        bool pair2;
        const std::uint32_t t2 = random_thumb(rng, &pair2);
        m.set_word(a, (t & 0xFFFF) | (t2 << 16));  // a prefix in the high half pairs onwards
      }
    }
  }
}

// The opcode is kept as it was run, because a later store may change the memory it came from.
struct Trace {
  std::uint32_t addr, op;
  bool thumb;
  std::vector<Write> writes;  // the oracle's
};

// Runs the streams and gathers the summary. Between steps both memories must be equal, so whatever
// changes one outside an instruction has to change the other.
class Runner {
 public:
  Runner(const Options& o, SideFactory make)
      : o_(o), ours_(make(o.memory_size)), oracle_(o.memory_size) {}

  Summary run() {
    std::uint64_t left = o_.instructions;
    for (std::uint64_t k = 0; left; ++k) {
      // Each stream has a generator of its own, made from the seed and the stream number, so its
      // draws do not depend on how far earlier streams got.
      Rng rng(o_.seed * 0x100000001B3ull + k);
      const bool thumb = o_.thumb_only || (!o_.arm_only && rng.chance(2));
      fill(oracle_.memory(), rng, o_, thumb);
      std::memcpy(ours_->memory().data(), oracle_.memory().data(), o_.memory_size);
      const State s = random_state(rng, o_.memory_size, thumb);
      oracle_.set_waits(o_.low, o_.high);
      ours_->set_waits(o_.low, o_.high);
      // The states come after the memory and the wait states, because setting one refills the
      // pipeline from memory.
      oracle_.set_state(s);
      ours_->set_state(s);
      ++sum_.streams;
      trace_.clear();
      const std::uint64_t n = std::min<std::uint64_t>(left, o_.stream_length);
      std::uint64_t done = 0;
      while (done < n && step(rng, k)) ++done;
      // A stream that fails on its first step still counts as one instruction, so the loop ends
      // even when every stream fails at once.
      left -= std::min(left, std::max<std::uint64_t>(done, 1));
      if (done < n && o_.stop_at_first) break;
    }
    return sum_;
  }

 private:
  // The next instruction that the comparison takes, on the oracle's trial: false when it could
  // not find one (should not happen).
  bool choose(Rng& rng, State& before, std::uint32_t& op, bool& thumb, int& cycles) {
    for (int attempt = 0;; ++attempt) {
      before = oracle_.state();
      thumb = before.cpsr & kT;
      op = oracle_.next_opcode();
      const char* why = thumb ? excluded_thumb(op, before) : excluded_arm(op, before);
      if (!why) {
        cycles = oracle_.trial_step();
        const State after = oracle_.state();
        // The PC stays in the memory, 16 bytes away from the end of its half (libmgba takes
        // the fetch costs of the half it branched to).
        const std::uint32_t half = o_.memory_size / 2;
        // With 0x10000 bytes a half is 0x8000: r15 = 0x7FF0 just passes, 0x7FF2 does not. The
        // lower bound of 0x20 also means that after an IRQ entry at 0x18 an instruction that
        // merely falls through to 0x1C is replaced, until one leaves the vectors.
        why = after.r[15] < o_.memory_size && after.r[15] % half + 16 <= half && after.r[15] >= 0x20
                  ? into_pipeline(before, thumb)
                  : "leaves the code memory (r15 out of it, or at the end of its half)";
        // The trial is not taken back here: the oracle is now one instruction ahead, and step()
        // lets our core catch up.
        if (!why) return true;
        oracle_.undo_trial(before);
      }
      ++sum_.excluded[why];
      // The first 65 failures get a fresh random instruction and the next 16 a branch to the
      // middle of the memory; after that the search gives up, with the oracle back at its state
      // before the trial.
      if (attempt > 64) {
        if (attempt > 80) return false;
        replace(before.r[15], thumb, fallback(rng, before.r[15], thumb), false);
      } else {
        bool pair = false;
        const std::uint32_t fresh = thumb ? random_thumb(rng, &pair) : random_arm(rng);
        replace(before.r[15], thumb, fresh, pair);
      }
    }
  }

  // Our core takes a store through the bus port (here: to a mirror of its memory) for a change
  // by someone else, which does not touch the instructions it has prefetched: the store must
  // not reach them.
  const char* into_pipeline(const State& before, bool thumb) {
    const std::uint32_t len = thumb ? 2 : 4, mask = o_.memory_size - 1;
    // The window is the two instructions after this one. For ARM code at 0x1000 it runs from
    // 0x1004 up to 0x100C, so a word stored to 0x11008 in a 0x10000-byte memory falls into it.
    const std::uint32_t from = (before.r[15] + len) & mask, to = from + 2 * len;
    for (const Write& w : oracle_.writes) {
      const std::uint32_t a = w.addr & mask;
      if (w.addr >= ours_->direct_size() && a < to && a + w.size > from)
        return "stores through a mirror into the prefetched instructions";
    }
    return nullptr;
  }

  // A branch back into the middle of the memory.
  std::uint32_t fallback(Rng& rng, std::uint32_t pc, bool thumb) {
    const std::uint32_t target = (o_.memory_size / 4 + rng.below(o_.memory_size / 2)) & ~3u;
    // The offset counts words from pc + 8: from 0x18 to 0x4000 it is 0xFF8, giving 0xEA000FF8. A
    // backward branch wraps, and the mask leaves its 24-bit two's complement.
    if (!thumb) return 0xEA000000 | (((target - pc - 8) >> 2) & 0xFFFFFF);
    std::int32_t off = static_cast<std::int32_t>(target) - static_cast<std::int32_t>(pc + 4);
    // A Thumb branch reaches only -2048 to 2046 bytes from pc + 4, so a distant target is
    // approached and not reached. From 0x8000 towards 0x4000 this gives 0xE400, which lands at
    // 0x7804.
    off = std::clamp(off, -2048, 2046);
    return 0xE000 | ((static_cast<std::uint32_t>(off) >> 1) & 0x7FF);
  }

  void replace(std::uint32_t pc, bool thumb, std::uint32_t v, bool pair) {
    const unsigned size = !thumb ? 4 : (pair ? 4 : 2);
    for (Side* side : {static_cast<Side*>(&oracle_), ours_.get()}) {
      FlatMemory& m = side->memory();
      if (size == 4 && thumb) {
        // A pair may start at an address that is only halfword aligned. One word write would be
        // rounded down, putting a pair meant for 0x1002 at 0x1000.
        m.set_half(pc, v & 0xFFFF);
        m.set_half(pc + 2, v >> 16);
      } else {
        m.write(pc, v, size);
      }
      // Both cores may already have fetched the old instruction, so they must be told before the
      // next step.
      side->memory_changed(pc, size);
    }
  }

  bool step(Rng& rng, std::uint64_t stream) {
    // Now and then an interrupt request at this boundary (taken when the CPSR allows it).
    // Lines: IRQ alone, FIQ alone or both; the IRQ at 0x18 or at a vector of the controller's.
    bool held = false;
    if (rng.chance(40) && o_.interrupts) {
      const std::uint32_t k = rng.below(4);
      // Of the four values 0 and 2 raise the IRQ alone, 1 the FIQ alone and 3 both.
      const bool irq = k != 1, fiq = k >= 1 && k != 2;
      // The other vectors run from 0x20 to 0xC0, inside the first 0x100 bytes that fill() keeps as
      // ARM code.
      const std::uint32_t vector = rng.chance(2) ? 0x18 : 0x20 + 4 * rng.below(41);
      const State before = oracle_.state();
      const bool fiq_taken = fiq && !(before.cpsr & kF);
      if (fiq_taken || (irq && !(before.cpsr & kI))) {
        const int co = oracle_.interrupt(irq, fiq, vector);
        const int cu = ours_->interrupt(irq, fiq, vector);
        ++sum_.interrupts;
        if (!compare(before, fiq_taken ? "FIQ entry" : "IRQ entry", 0, before.cpsr & kT, cu, co, 0,
                     stream))
          return false;
      } else {
        ours_->hold_lines(irq, fiq);  // masked: the next instruction runs as if they were not
        held = true;
      }
    }
    State before;
    std::uint32_t op;
    bool thumb;
    int co;
    if (!choose(rng, before, op, thumb, co)) return true;
    // Our core may store directly to memory without logging it; the change in this count shows
    // that it did.
    const std::uint64_t stores_before = ours_->stores();
    const int cu = ours_->step();
    if (held) ours_->hold_lines(false, false);
    ++sum_.compared;
    ++sum_.by_mode[before.cpsr & (0x1F | kT)];
    // Recorded before the comparison, so the newest entry is the instruction being compared and
    // its writes are those of the accepted trial.
    trace_.push_back({before.r[15], op, thumb, oracle_.writes});
    if (trace_.size() > 8) trace_.pop_front();
    // Flags the architecture leaves UNPREDICTABLE after this instruction come from our core.
    if (const std::uint32_t m = unpredictable_flags(op, thumb)) {
      const State u = ours_->state(), a = oracle_.state();
      // Done before comparing, so these flags neither show as a difference nor send later
      // conditional instructions different ways. With only C in the mask, an oracle CPSR of
      // 0x40000010 and ours of 0x60000010 leave the oracle at 0x60000010.
      oracle_.set_flags((a.cpsr & ~m) | (u.cpsr & m));
    }
    // Comparing the whole memory is costly, so it is done only when either side shows a store.
    const bool stored =
        !oracle_.writes.empty() || !ours_->writes.empty() || ours_->stores() != stores_before;
    return compare(before, nullptr, op, thumb, cu, co, stored, stream);
  }

  // Compares the two sides as they stand, files a difference under its kind and returns false to
  // end the stream. A non-null event names an exception entry, for which op means nothing.
  bool compare(const State& before, const char* event, std::uint32_t op, bool thumb, int cu, int co,
               bool stored, std::uint64_t stream) {
    const State u = ours_->state(), a = oracle_.state();
    std::string diff = state_diff(u, a);
    std::string kind;
    if (!diff.empty()) kind = "registers";
    if (cu != co) {
      diff += "  cycles: ours " + std::to_string(cu) + " oracle " + std::to_string(co) + "\n";
      kind += kind.empty() ? "cycles" : "+cycles";
    }
    // An exception entry does not go through step(), so the oracle's log still holds the stores of
    // the instruction before.
    if (!event) {
      // Stores below direct_size() are missing from our log, so they are left out of the expected
      // list. The memory comparison below catches them.
      const std::uint32_t direct = ours_->direct_size();
      std::vector<Write> expect;
      for (const Write& w : oracle_.writes)
        if (w.addr >= direct) expect.push_back(w);
      if (expect != ours_->writes) {
        diff += "  writes: ours " + writes_text(ours_->writes) + " oracle " +
                writes_text(oracle_.writes) + "\n";
        kind += kind.empty() ? "writes" : "+writes";
      }
      if (stored && std::memcmp(ours_->memory().data(), oracle_.memory().data(), o_.memory_size)) {
        std::string where;
        // Four differing words are enough to locate the fault without flooding the report.
        int shown = 0;
        for (std::uint32_t i = 0; i < o_.memory_size && shown < 4; i += 4)
          if (ours_->memory().word(i) != oracle_.memory().word(i)) {
            where += " " + hex(i) + ": ours " + hex(ours_->memory().word(i)) + " oracle " +
                     hex(oracle_.memory().word(i));
            ++shown;
          }
        diff += "  memory:" + where + "\n";
        kind += kind.empty() ? "memory" : "+memory";
      }
    }
    if (diff.empty()) return true;
    ++sum_.differences;
    std::string what = event ? std::string(event) : disassemble(op, thumb, before.r[15]);
    // Drops the hex opcode, then the spaces, then the operands: "e3a00001  mov r0, #1" becomes
    // "mov".
    std::string mnemonic = event ? std::string(event) : what.substr(what.find(' '));
    mnemonic.erase(0, mnemonic.find_first_not_of(' '));
    mnemonic = mnemonic.substr(0, mnemonic.find(' '));
    // One of the two instructions before stored over this one, which the core had fetched.
    const std::uint32_t len = thumb ? 2 : 4;
    bool stored_over = false;
    // The last trace entry is this instruction itself, so 2 steps back is the one before it and 3
    // the one before that.
    for (std::size_t back = 2; !event && back <= 3 && back <= trace_.size(); ++back)
      for (const Write& w : trace_[trace_.size() - back].writes) {
        const std::uint32_t a = w.addr & (o_.memory_size - 1);
        stored_over |= a < before.r[15] + len && a + w.size > before.r[15];
      }
    // The key joins state, mnemonic and kinds, as in "arm mov: registers+cycles", so that repeats
    // of one fault add up under one entry.
    ++sum_.by_kind[std::string(stored_over ? "(stored over while prefetched) " : "") +
                   (thumb ? "thumb " : "arm ") + mnemonic + ": " + kind];
    // Past the limit, differences are still counted above but no longer written out.
    if (sum_.reports.size() < o_.max_reports) {
      char head[160];
      std::snprintf(head, sizeof head,
                    "difference (seed %" PRIu64 ", stream %" PRIu64 ") at %s [%s, %s]: ", o_.seed,
                    stream, hex(before.r[15]).c_str(), thumb ? "Thumb" : "ARM",
                    mode_name(before.cpsr));
      std::string r = head + what + "\n" + diff + "  before: " + describe(before) +
                      "\n  ours:   " + describe(u) + "\n  oracle: " + describe(a) + "\n  last:";
      for (const Trace& t : trace_) {
        r += "\n    " + hex(t.addr) + "  " + disassemble(t.op, t.thumb, t.addr);
        if (!t.writes.empty()) r += "  " + writes_text(t.writes);
      }
      sum_.reports.push_back(r + "\n");
    }
    return false;
  }

  Options o_;
  std::unique_ptr<Side> ours_;
  OracleSide oracle_;
  Summary sum_;
  std::deque<Trace> trace_;
};

}  // namespace

Summary run_random(const Options& o, SideFactory ours) {
  return Runner(o, ours).run();
}

// This side has a direct size of 0, so all its stores are expected in its log.
std::unique_ptr<Side> make_oracle_side(std::uint32_t size) {
  return std::make_unique<OracleSide>(size);
}

}  // namespace lockstep

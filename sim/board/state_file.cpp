/*
 * Saves the whole board to a byte image or file and restores it. The image is a header with magic,
 * version and checksum, followed by named sections: the hashes of the loaded files, the board's
 * parts, and whatever the front ends add through a callback. RAM is kept as a compressed
 * difference to the loaded images, so a state fits only a board with the same files loaded.
 * Loading checks the header and those hashes before it changes the board, then reads the sections
 * in the order they were written.
 */
#include "board/state_file.hpp"

#include <xxhash.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "board/board.hpp"
#include "board/cpu.hpp"

namespace sim {
namespace {

constexpr char kMagic[8] = {'S', '3', 'E', 'V', 'S', 'T', 'A', 'T'};
// 8 + 4 + 8 = 20 bytes, with the checksum in bytes 12 to 19.
constexpr std::size_t kHeader = sizeof kMagic + 4 + 8;  // magic, version, checksum
// Part of the format: page numbers in a state count in this unit, 2048 of them for the 8 MiB of
// RAM.
constexpr std::uint32_t kPage = 4096;
constexpr int kZstdLevel = 1;

// Assembles the value byte by byte, so the result does not depend on the host's byte order.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t hash_bytes(std::span<const std::uint8_t> bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

std::uint64_t hash_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return 0;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
  return hash_bytes(bytes);
}

// ---- The board's own parts ------------------------------------------------------------------

void Board::save_state(StateWriter& out) const {
  // What the audio path holds is delivered first: a saved state keeps no output half sent.
  get<Uda1341>().flush();
  clock_.save_state(out);
  out.section("board", [&] {
    out.u64(resets_);
    out.boolean(reset_requested_);
  });
  out.section("devices", [&] {
    for (const auto& d : devices_) out.section(d->name(), [&] { d->save_state(out); });
  });
  cpu_->save_state(out);
  presses_->save_state(out);
  // RAM: the pages that differ from the loaded images, as their difference to it (mostly
  // zeros), compressed together.
  const std::span<const std::uint8_t> ram = const_cast<Bus&>(bus_).ram();
  std::vector<std::uint32_t> pages;
  std::vector<std::uint8_t> diff;
  for (std::uint32_t p = 0; p < kRamSize / kPage; ++p) {
    const std::uint8_t* now = ram.data() + std::size_t{p} * kPage;
    // With no image loaded there is no copy to compare with, and RAM is measured against zeros
    // instead.
    const std::uint8_t* was =
        loaded_.ram.empty() ? nullptr : loaded_.ram.data() + std::size_t{p} * kPage;
    if (was ? std::memcmp(now, was, kPage) == 0
            : std::all_of(now, now + kPage, [](std::uint8_t b) { return b == 0; }))
      continue;
    pages.push_back(p);
    // XOR leaves zeros wherever nothing changed: a byte gone from 0x10 to 0x13 is stored as 0x03,
    // and the same XOR on loading gives 0x13 back.
    for (std::uint32_t i = 0; i < kPage; ++i) diff.push_back(was ? now[i] ^ was[i] : now[i]);
  }
  // The bound is the worst case for this input, so the output always fits. With no changed page
  // the result is still a valid frame, which unpacks to nothing.
  std::vector<std::uint8_t> packed(ZSTD_compressBound(diff.size()));
  const std::size_t n =
      ZSTD_compress(packed.data(), packed.size(), diff.data(), diff.size(), kZstdLevel);
  if (ZSTD_isError(n)) throw StateError(std::string("RAM not compressed: ") + ZSTD_getErrorName(n));
  packed.resize(n);
  out.section("ram", [&] {
    // Identifies the RAM contents the differences were taken from; applied to anything else they
    // would give garbage.
    out.u64(hash_bytes(loaded_.ram));
    out.u32(static_cast<std::uint32_t>(pages.size()));
    for (std::uint32_t p : pages) out.u32(p);
    out.bytes(packed);
  });
  out.section("console", [&] {
    out.u64(console_.start());
    out.str(console_.text());
  });
}

void Board::load_state(StateReader& in) {
  // The clock comes first because PressQueue::load_state() compares its next step with the clock's
  // time.
  clock_.load_state(in);
  StateReader b = in.section("board");
  resets_ = b.u64();
  reset_requested_ = b.boolean();
  b.expect_end();
  StateReader ds = in.section("devices");
  for (const auto& d : devices_) {
    StateReader s = ds.section(d->name());
    d->load_state(s);
    // A device that reads less than it saved is caught here, at its own section.
    s.expect_end();
  }
  ds.expect_end();
  cpu_->load_state(in);
  presses_->load_state(in);

  StateReader r = in.section("ram");
  if (r.u64() != hash_bytes(loaded_.ram))
    r.fail("saved against RAM loaded otherwise (other files, or loaded in another order)");
  const std::uint32_t count = r.u32();
  // Checked before the count sizes any buffer.
  if (count > kRamSize / kPage) r.fail(std::to_string(count) + " pages where RAM has fewer");
  std::vector<std::uint32_t> pages(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    pages[i] = r.u32();
    // Strictly rising numbers also rule out a page listed twice, whose differences would be
    // applied on top of each other.
    if (pages[i] >= kRamSize / kPage || (i && pages[i] <= pages[i - 1]))
      r.fail("page " + std::to_string(pages[i]) + " out of order or outside RAM");
  }
  const auto packed = r.bytes(ZSTD_compressBound(kRamSize));
  r.expect_end();
  std::vector<std::uint8_t> diff(std::size_t{count} * kPage);
  const std::size_t n = ZSTD_decompress(diff.data(), diff.size(), packed.data(), packed.size());
  // A frame that unpacks to fewer bytes than the page list calls for is refused as well.
  if (ZSTD_isError(n) || n != diff.size()) r.fail("RAM pages damaged");
  const std::span<std::uint8_t> ram = bus_.ram();
  // RAM must be back at the saved baseline before the differences go in, since pages missing from
  // the list are meant to equal it.
  if (loaded_.ram.empty())
    std::fill(ram.begin(), ram.end(), 0);
  else
    std::copy(loaded_.ram.begin(), loaded_.ram.end(), ram.begin());
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* page = ram.data() + std::size_t{pages[i]} * kPage;
    const std::uint8_t* d = diff.data() + std::size_t{i} * kPage;
    for (std::uint32_t k = 0; k < kPage; ++k) page[k] ^= d[k];
  }
  // RAM was written behind the CPU's back, so whatever it keeps derived from the old contents has
  // to go.
  cpu_->invalidate(kRamBase, kRamSize);

  StateReader c = in.section("console");
  const std::uint64_t start = c.u64();
  console_.restore(c.str(2 * ConsoleCapture::kWindow), start);
  c.expect_end();
  stop_ = Stop::None;
}

// ---- The file ---------------------------------------------------------------------------------

std::vector<std::uint8_t> save_state_bytes(const Board& board, const SaveMore& more) {
  StateWriter out;
  for (char c : kMagic) out.u8(static_cast<std::uint8_t>(c));
  out.u32(kStateVersion);
  out.u64(0);  // the checksum, once the rest is written
  out.section("files", [&] {
    out.u64(board.loaded().image);
    out.u64(board.loaded().rom);
    out.u64(board.loaded().media);
  });
  board.save_state(out);
  // The section is written even without a callback, because loading expects it in every state.
  out.section("frontends", [&] {
    if (more) more(out);
  });
  std::vector<std::uint8_t> bytes = out.take();
  // The sum covers everything after the header, so it can be filled in last without affecting
  // itself.
  const std::uint64_t sum = hash_bytes(std::span(bytes).subspan(kHeader));
  for (unsigned i = 0; i < 8; ++i)
    bytes[kHeader - 8 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return bytes;
}

void load_state_bytes(Board& board, std::span<const std::uint8_t> bytes, const std::string& name,
                      const LoadMore& more) {
  const std::string file = "state file '" + name + "'";
  // The size test comes first, as the reads of the header below rely on all 20 bytes being there.
  if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    throw StateError(file + ": not a saved state of this board");
  StateReader head(bytes.first(kHeader), file);
  head.raw(sizeof kMagic);
  if (const std::uint32_t v = head.u32(); v != kStateVersion)
    throw StateError(file + ": format version " + std::to_string(v) + ", this program reads " +
                     std::to_string(kStateVersion));
  if (le64(bytes.data() + kHeader - 8) != hash_bytes(bytes.subspan(kHeader)))
    throw StateError(file + ": damaged (its checksum does not match)");
  StateReader in(bytes.subspan(kHeader), file);
  StateReader f = in.section("files");
  const std::uint64_t image = f.u64(), rom = f.u64(), media = f.u64();
  f.expect_end();
  const Board::Loaded& now = board.loaded();
  // Compares hashes, not paths: the same files under other names are accepted.
  for (const auto& [what, saved, loaded] : {std::tuple{"firmware image", image, now.image},
                                            {"loader ROM", rom, now.rom},
                                            {"media image", media, now.media}})
    if (saved != loaded)
      throw StateError(file + ": saved with another " + what + " than the one loaded");
  board.load_state(in);
  StateReader m = in.section("frontends");
  if (more) more(m);
  // Front-end data that `more` leaves unread is an error, so a state saved with such data needs a
  // matching callback here.
  m.expect_end();
  in.expect_end();
  // Called last, once the board and the front ends have read their sections.
  board.clock().finish_load();
}

void save_state_file(const Board& board, const std::filesystem::path& path, const SaveMore& more) {
  const std::vector<std::uint8_t> bytes = save_state_bytes(board, more);
  std::filesystem::path tmp = path;
  // Written beside the target and renamed over it, so a failed write leaves an earlier state file
  // as it was.
  tmp += ".part";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the test below also sees errors that appear only then, such
    // as a full disk.
    f.close();
    if (!f) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw StateError("state file '" + path.string() + "': cannot be written");
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw StateError("state file '" + path.string() + "': cannot be written (" + ec.message() +
                     ")");
  }
}

void load_state_file(Board& board, const std::filesystem::path& path, const LoadMore& more) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw StateError("state file '" + path.string() + "': cannot be read");
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
  load_state_bytes(board, bytes, path.string(), more);
}

}  // namespace sim

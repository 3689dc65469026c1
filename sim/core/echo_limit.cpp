/*
 * Writes repeated guest errors to a stream without flooding it. Each report is reduced to a key
 * that picks its counters in kinds_, and those decide whether it is printed or only counted. A
 * count held in one virtual second is printed when a report with the same key arrives in another
 * second, so summary() has to run at the end to give the totals.
 */
#include "echo_limit.hpp"

namespace sim {

namespace {

// The device and the message with its numbers (decimal, and hexadecimal after "0x") left out.
std::string kind_of(std::string_view device, std::string_view message) {
  // Each run of digits becomes one '#': "uart" with "bad 0x1F at 12" gives "uart:bad # at #". Hex
  // letters without "0x" stay as they are.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::string k(device);
  k += ':';
  for (std::size_t i = 0; i < message.size();) {
    if (message.compare(i, 2, "0x") == 0) {
      for (i += 2; i < message.size() && hex(message[i]);) ++i;
      k += '#';
    } else if (digit(message[i])) {
      while (i < message.size() && digit(message[i])) ++i;
      k += '#';
    } else {
      k += message[i++];
    }
  }
  return k;
}

double seconds(Picos t) {
  return static_cast<double>(t) / static_cast<double>(kPsPerSec);
}

}  // namespace

void EchoLimit::echo(std::FILE* f, Picos now, std::string_view device, const std::string& message) {
  std::string key = kind_of(device, message);
  // "*" can't clash with a real key, which always holds a ':'. It lets the map reach kKinds + 1
  // entries at most.
  if (!kinds_.contains(key) && kinds_.size() >= kKinds) key = "*";
  Kind& k = kinds_[key];
  const Picos second = now - now % kPsPerSec;
  if (k.held > 0 && second != k.second) {
    std::fprintf(f,
                 "guest error [%s]: %llu more like the last in the second from %.0f s (last: %s)\n",
                 k.device.c_str(), static_cast<unsigned long long>(k.held), seconds(k.second),
                 k.example.c_str());
    k.held = 0;
  }
  // seen is never reset, so the burst is granted once per key, not once per second.
  if (++k.seen <= kBurst) {
    std::fprintf(f, "guest error [%s] at %.6f s: %s%s\n", std::string(device).c_str(), seconds(now),
                 message.c_str(),
                 k.seen == kBurst ? " (more like this are counted, not shown)" : "");
    return;
  }
  if (k.held == 0) k.second = second;
  ++k.held;
  ++k.held_all;
  k.device = device;
  k.example = message;
}

void EchoLimit::summary(std::FILE* f) const {
  for (const auto& [key, k] : kinds_)
    if (k.held_all > 0)
      std::fprintf(f, "guest error [%s]: %llu of %llu like this not shown (last: %s)\n",
                   k.device.c_str(), static_cast<unsigned long long>(k.held_all),
                   static_cast<unsigned long long>(k.seen), k.example.c_str());
}

}  // namespace sim

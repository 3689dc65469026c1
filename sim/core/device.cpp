#include "device.hpp"

#include <cstdio>

namespace sim {

void Trace::emit(Picos now, std::string_view dev, std::string_view kind, nlohmann::json fields) {
  if (!sink_) return;
  nlohmann::json j = {{"t", now / 1000}, {"dev", dev}, {"ev", kind}};
  if (fields.is_object()) j.update(fields);
  sink_(j);
}

void GuestLog::report(Picos now, std::string_view device, std::string message) {
  if (muted_) return;
  if (echo_) echo_limit_.echo(echo_, now, device, message);
  if (trace_) trace_->emit(now, device, "guest_error", {{"msg", message}});
  ++total_;
  if (errors_.size() >= 2 * kKept)
    errors_.erase(errors_.begin(), errors_.end() - static_cast<std::ptrdiff_t>(kKept - 1));
  errors_.push_back({now, std::string(device), std::move(message)});
}

}  // namespace sim

// The world around the firmware: customers arriving at an hour-varying rate and served at the
// register they are called to, the staffing plan that opens and closes registers, the odd slip
// of the operator's hands.

#include <string>
#include <vector>

#include "shopday/day.hpp"

namespace sim::shopday {

// ---- The shop's day: rates and staffing by hour ---------------------------------------------

// Customers an hour, by the hour of the day (the shop opens at 9 and closes at 21).
constexpr std::array<double, 24> kArrivals = {0,  0,  0,  0,  0,  0,  0,   0,  0,  24, 40, 60,
                                              85, 95, 60, 50, 60, 90, 105, 90, 55, 0,  0,  0};
// Registers the shop wants open, by the hour.
constexpr std::array<int, 24> kStaff = {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 4,
                                        5, 5, 4, 3, 4, 5, 6, 5, 4, 0, 0, 0};

// ---- The world ------------------------------------------------------------------------------

int ShopDay::hour_at(Picos t) const {
  const long sod = sod0_ + static_cast<long>((t - t0_) / kPsPerSec);
  return static_cast<int>((sod / 3600) % 24);
}

double ShopDay::rate_at(Picos t) const {
  return kArrivals[static_cast<std::size_t>(hour_at(t))] / 3600.0;
}

void ShopDay::schedule_arrival() {
  // Thinning of a Poisson process at the busiest rate.
  const double top = *std::max_element(kArrivals.begin(), kArrivals.end()) / 3600.0;
  Picos t = std::max(next_arrival_, b_.now());
  for (;;) {
    t += secs(world_rng_.exponential(1.0 / top));
    if (world_rng_.uniform() * top < rate_at(t)) break;
    if (t > end_) break;
  }
  next_arrival_ = t;
}

void ShopDay::staffing() {
  const int h = hour_at(b_.now());
  if (world_rng_.chance(0.3)) staff_jitter_ = world_rng_.pick(3) - 1;
  const int want =
      kStaff[static_cast<std::size_t>(h)]
          ? std::clamp(kStaff[static_cast<std::size_t>(h)] + staff_jitter_, 1, kRegisters)
          : 0;
  int open = 0;
  for (int i = 0; i < kRegisters; ++i)
    if ((model_[i].abierto || opening_[i]) && !closing_[i]) ++open;
  if (open < want) {
    std::vector<int> closed;
    for (int i = 0; i < kRegisters; ++i)
      if (!model_[i].abierto && !opening_[i]) closed.push_back(i);
    if (!closed.empty()) {
      const int r =
          closed[static_cast<std::size_t>(world_rng_.pick(static_cast<int>(closed.size())))];
      opening_[r] = true;
      intents_.push_back({Intent::Open, r, "", b_.now() + secs(world_rng_.uniform(1, 30)),
                          "wanted " + std::to_string(want)});
    }
  } else if (open > want) {
    // Close one whose customer has gone (the shop closes them all at night, busy or not, once
    // their customers leave).
    // At closing time one register may be left open overnight, found in the morning.
    const bool night = h >= 21 || h < 8;
    if (night && h == 21 && forgot_day_ != day_) {
      forgot_day_ = day_;
      forgotten_ = -1;
      if (world_rng_.chance(0.6)) {
        std::vector<int> open_ones;
        for (int i = 0; i < kRegisters; ++i)
          if (model_[i].abierto && !closing_[i]) open_ones.push_back(i);
        if (!open_ones.empty()) {
          forgotten_ = open_ones[static_cast<std::size_t>(
              world_rng_.pick(static_cast<int>(open_ones.size())))];
          truth("register " + std::to_string(forgotten_) + " is forgotten open for the night");
        }
      }
    }
    std::vector<int> idle;
    for (int i = 0; i < kRegisters; ++i)
      if (model_[i].abierto && !closing_[i] && at_reg_[i].empty() && !(night && i == forgotten_))
        idle.push_back(i);
    if (!idle.empty()) {
      const int i = idle[static_cast<std::size_t>(world_rng_.pick(static_cast<int>(idle.size())))];
      closing_[i] = true;
      intents_.push_back({Intent::Close, i, "", b_.now() + secs(world_rng_.uniform(1, 20)),
                          i == forgotten_ ? std::string("found open in the morning")
                                          : "wanted " + std::to_string(want)});
    }
  }
  next_staffing_ = b_.now() + secs(world_rng_.uniform(60, 240));
}

void ShopDay::world_step() {
  const Picos now = b_.now();
  if (now >= next_arrival_ && next_arrival_ <= end_) {
    const int id = static_cast<int>(customers_.size());
    customers_.push_back({id, now, 0, 0, 0, 0.0, -1});
    line_.push_back(id);
    truth("customer " + std::to_string(id) + " joins the line (" + std::to_string(line_.size()) +
          " waiting)");
    schedule_arrival();
  }
  while (!leaves_.empty() && leaves_.begin()->first <= now) {
    const auto [reg, id] = leaves_.begin()->second;
    leaves_.erase(leaves_.begin());
    std::deque<int>& here = at_reg_[reg];
    if (here.empty() || here.front() != id) continue;
    here.pop_front();
    if (id >= 0)
      truth("customer " + std::to_string(id) + " leaves register " + std::to_string(reg));
    if (!here.empty() && here.front() >= 0) {  // the next one there is served now
      Customer& c = customers_[static_cast<std::size_t>(here.front())];
      c.left = std::max(now, c.at_register) + secs(c.service_s);
      leaves_.emplace(c.left, std::make_pair(reg, c.id));
    }
    intents_.push_back({Intent::Free, reg, "",
                        now + secs(std::clamp(rng_.lognormal(4, 0.6), 1.0, 40.0)),
                        id >= 0 ? "customer " + std::to_string(id) + " left" : "nobody came"});
  }
  if (now >= next_staffing_) staffing();
  if (world_rng_.chance(0.0004)) slip();  // now and then a slip of the hands
}

// A slip of the operator's hands: a key that does nothing, a command for a register in the
// wrong state, a register freed that has no customer, or A, C and a digit.
void ShopDay::slip() {
  ++slips_;
  Intent s{Intent::Slip, 0, "", b_.now(), ""};
  switch (world_rng_.pick(4)) {
    case 0:
      s.keys = std::string(1, "BDF"[world_rng_.pick(3)]);
      s.why = "a key that does nothing";
      break;
    case 1: {
      const int r = world_rng_.pick(kRegisters);
      if (model_[r].abierto) {
        s.keys = "A" + std::to_string(r);
        s.why = "opens an open register";
      } else {
        s.keys = "C" + std::to_string(r);
        s.why = "closes a closed register";
      }
      break;
    }
    case 2: {
      const int r = world_rng_.pick(kRegisters);
      if (model_[r].abierto && model_[r].libre == 0) return;  // would free a busy one
      s.keys = std::to_string(r);
      s.why = "frees a register with no customer";
      break;
    }
    default: {
      // A, then C meant as a cancel, then a digit of a closed register: it opens.
      const int r = world_rng_.pick(kRegisters);
      if (model_[r].abierto || opening_[r]) return;
      s.keys = "AC" + std::to_string(r);
      s.why = "A, C, digit: opens it";
    }
  }
  intents_.push_back(s);
}

// Register n called a customer: the first in the line walks there.
void ShopDay::send_customer(int n) {
  Service s;
  s.reg = n;
  s.called_h = pase_sod_[n] / 3600.0;
  // A register called while its customer is still there (it was reported free by a bounce):
  // the services there no longer measure one customer each.
  const bool crowded = !at_reg_[n].empty();
  if (crowded && service_of_[n] >= 0)
    services_[static_cast<std::size_t>(service_of_[n])].disturbed = true;
  s.disturbed = crowded;
  if (!line_.empty()) {
    const int id = line_.front();
    line_.pop_front();
    Customer& c = customers_[static_cast<std::size_t>(id)];
    c.called = b_.now();
    c.reg = n;
    c.at_register = b_.now() + secs(world_rng_.uniform(4, 20));
    c.service_s = std::clamp(world_rng_.lognormal(150, 0.55), 25.0, 900.0);
    s.customer = id;
    s.true_s = c.service_s;
    at_reg_[n].push_back(id);
    if (!crowded) {
      c.left = c.at_register + secs(c.service_s);
      leaves_.emplace(c.left, std::make_pair(n, id));
    }
    truth("customer " + std::to_string(id) + " walks to register " + std::to_string(n) +
          " (served " + std::to_string(static_cast<int>(c.service_s)) + " s" +
          (crowded ? ", after the customer still there" : "") + "), " +
          std::to_string(line_.size()) + " still waiting");
  } else if (!crowded) {
    ++phantoms_;
    at_reg_[n].push_back(-2);
    const Picos back = b_.now() + secs(world_rng_.uniform(20, 60));
    leaves_.emplace(back, std::make_pair(n, -2));
    truth("nobody waits for register " + std::to_string(n) + "'s call");
  } else {
    ++phantoms_;
    truth("nobody waits for register " + std::to_string(n) +
          "'s call (its customer is still there)");
  }
  service_of_[n] = static_cast<int>(services_.size());
  services_.push_back(s);
}

}  // namespace sim::shopday

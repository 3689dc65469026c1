// The shop day's world: customers arriving, staff opening and closing registers, samples.
#include "frontends/shopday_day.hpp"

namespace sim::shopday_detail {

void ShopDay::schedule_arrival() {
  // Thinning of a Poisson process at the busiest rate.
  const double top = *std::max_element(kArrivals.begin(), kArrivals.end()) / 3600.0;
  // Starting from the later of the old arrival and the present keeps a new arrival from landing in
  // the past when the last one was taken late.
  Picos t = std::max(next_arrival_, b_.now());
  for (;;) {
    t += secs(world_rng_.exponential(1.0 / top));
    // Candidates come at the rate top and stay with probability rate_at(t) / top: in an hour with
    // a quarter of the busiest rate, about one in four is kept.
    if (world_rng_.uniform() * top < rate_at(t)) break;
    // A time past end_ is still stored, and world_step then takes no more arrivals.
    if (t > end_) break;
  }
  next_arrival_ = t;
}

// Makes at most one change per call towards the staff wanted for the hour. Registers with an
// opening still to be pressed count as open and those with a closing pending as closed, so a
// waiting intent is not ordered twice.
void ShopDay::staffing() {
  const int h = hour_at(b_.now());
  // The jitter of -1, 0 or 1 is kept between calls unless redrawn. It cannot empty a staffed hour,
  // as 1 - 1 is clamped to 1, nor staff an hour whose entry is 0.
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
    // forgot_day_ makes this choice once per day_, so later calls in the same hour do not draw
    // another register.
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
    // Only a register with nobody at it can close. The forgotten one is left out at night alone,
    // so by day it is closed like any other.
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
    // An entry whose customer is no longer at the front of the register is stale and is dropped
    // without effect.
    if (here.empty() || here.front() != id) continue;
    here.pop_front();
    if (id >= 0)
      truth("customer " + std::to_string(id) + " leaves register " + std::to_string(reg));
    if (!here.empty() && here.front() >= 0) {  // the next one there is served now
      // A customer's id is its index in customers_. Service starts at the later of now and the
      // arrival at the register: arriving in 3 s with 60 s of service, the customer leaves in 63
      // s.
      Customer& c = customers_[static_cast<std::size_t>(here.front())];
      c.left = std::max(now, c.at_register) + secs(c.service_s);
      leaves_.emplace(c.left, std::make_pair(reg, c.id));
    }
    intents_.push_back({Intent::Free, reg, "",
                        now + secs(std::clamp(rng_.lognormal(4, 0.6), 1.0, 40.0)),
                        id >= 0 ? "customer " + std::to_string(id) + " left" : "nobody came"});
  }
  if (now >= next_staffing_) staffing();
  // Now and then a slip of the hands.
  if (world_rng_.chance(0.0004)) {
    ++slips_;
    Intent s{Intent::Slip, 0, "", now, ""};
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
        // key_taken ignores C while A awaits its digit, so AC3 queues ABRE 3.
        s.keys = "AC" + std::to_string(r);
        s.why = "A, C, digit: opens it";
      }
    }
    intents_.push_back(s);
  }
}

// Does at most one thing per call. settle comes first because a release read as a second press of
// E flips clients_waiting_, which is compared next.
void ShopDay::operator_step() {
  settle();
  // Customers waiting or not, by the LEDs: the operator keeps them telling the truth.
  const bool want_waiting = !line_.empty();
  if (want_waiting != clients_waiting_) {
    Intent r{Intent::Report, 0, "", b_.now(), ""};
    do_intent(r);
    return;
  }
  // Takes the first due intent in the order they were added, not the one due earliest.
  for (auto it = intents_.begin(); it != intents_.end(); ++it) {
    if (it->due > b_.now()) continue;
    const Intent in = *it;
    intents_.erase(it);
    // The register may have changed since staffing chose it. Clearing closing_ lets a later
    // staffing call choose it again.
    if (in.kind == Intent::Close && (!at_reg_[in.reg].empty() || !model_[in.reg].abierto)) {
      closing_[in.reg] = false;  // a customer came meanwhile: later
      return;
    }
    do_intent(in);
    return;
  }
}

void ShopDay::sample() {
  int open = 0, busy = 0;
  for (int i = 0; i < kRegisters; ++i) {
    open += model_[i].abierto;
    // A negative id at the front stands for no customer and does not count as busy.
    busy += !at_reg_[i].empty() && at_reg_[i].front() >= 0;
  }
  const Queue q = read_queue();
  if (series_)
    series_ << (rtc_sod()) / 3600.0 << " " << open << " " << line_.size() << " " << busy << " "
            << q.size << "\n";
}

}  // namespace sim::shopday_detail

#include "shopday/shopday.hpp"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <string>

#include "board/board.hpp"
#include "shopday/day.hpp"

namespace sim::shopday {

namespace {

// SIGINT or SIGTERM during a day: the day ends there and its report is written.
volatile sig_atomic_t g_stop_day = 0;
extern "C" void stop_day(int) {
  g_stop_day = 1;
}

}  // namespace

// ---- Board access ---------------------------------------------------------------------------

int ShopDay::rtc_sod() {
  const Rtc::Calendar c = b_.get<Rtc>().now();
  if (last_rtc_hour_ == 23 && c.hour == 0) ++day_;
  last_rtc_hour_ = c.hour;
  return day_ * kDaySeconds + c.hour * 3600 + c.min * 60 + c.sec;
}

void ShopDay::sample() {
  int open = 0, busy = 0;
  for (int i = 0; i < kRegisters; ++i) {
    open += model_[i].abierto;
    busy += !at_reg_[i].empty() && at_reg_[i].front() >= 0;
  }
  const Queue q = read_queue();
  if (series_)
    series_ << (rtc_sod()) / 3600.0 << " " << open << " " << line_.size() << " " << busy << " "
            << q.size << "\n";
}

void ShopDay::run_board_to(Picos t) {
  while (b_.now() < t) {
    // A held-back line end that no warning followed is a line end.
    Picos step = t;
    if (!pend_.empty()) {
      if (b_.now() - last_byte_ > 10 * kPsPerMs) {
        take_lines(true);
      } else {
        step = std::min(t, b_.now() + 10 * kPsPerMs);
      }
    }
    b_.run_until(step);
    if (b_.stop_reason() == Board::Stop::Halted) return;
  }
}

// ---- The run --------------------------------------------------------------------------------

int ShopDay::run() {
  std::error_code ec;
  std::filesystem::create_directories(o_.out, ec);
  timeline_.open(o_.out / "timeline.txt");
  series_.open(o_.out / "series.dat");
  console_log_.open(o_.out / "console.txt", std::ios::binary);
  if (!timeline_ || !series_ || !console_log_) {
    err_ << "shop-day: cannot write the report folder '" << o_.out.string() << "'\n";
    return 2;
  }
  timeline_ << "# shop time  ground truth (the world and the operator)   | what the firmware "
               "printed\n";
  series_ << "# hours open_registers customers_waiting customers_at_registers queued_events\n";
  const auto wall0 = std::chrono::steady_clock::now();

  b_.log().set_echo(nullptr);
  b_.boot_to_main();
  paint_stacks();
  const Board::SinkId sink = b_.add_console_sink([this](std::uint8_t byte) { on_byte(byte); });
  service_of_.fill(-1);

  if (dialog()) {
    started_ = true;
    lines_.clear();
    pend_.clear();
    t0_ = b_.now();
    const Rtc::Calendar c = b_.get<Rtc>().now();
    last_rtc_hour_ = c.hour;
    sod0_ = c.hour * 3600 + c.min * 60 + c.sec;
    end_ = t0_ + o_.duration;
    queue_tail_ = read_queue().tail;
    head0_ = read_queue().head;
    next_arrival_ = t0_;
    schedule_arrival();
    next_staffing_ = t0_ + secs(5);
    next_progress_ = t0_ + o_.progress;
    struct sigaction on {
    }, old_int{}, old_term{};
    on.sa_handler = stop_day;
    sigemptyset(&on.sa_mask);
    sigaction(SIGINT, &on, &old_int);
    sigaction(SIGTERM, &on, &old_term);
    while (b_.now() < end_ && b_.stop_reason() != Board::Stop::Halted && !g_stop_day) {
      world_step();
      operator_step();
      if (b_.now() >= next_check_) {
        check_invariants();
        next_check_ = b_.now() + kPsPerSec;
      }
      if (b_.now() >= next_sample_) {
        sample();
        next_sample_ = b_.now() + 30 * kPsPerSec;
      }
      if (o_.progress && b_.now() >= next_progress_) {
        err_ << "shop-day: " << hms(rtc_sod()) << ", " << customers_.size() << " customers, "
             << events_handled_ << " events handled, " << failure_count_ << " failures\n";
        next_progress_ += o_.progress;
      }
      Picos next = std::min({end_, next_check_, next_sample_, next_staffing_,
                             next_arrival_ > b_.now() ? next_arrival_ : end_});
      if (!leaves_.empty()) next = std::min(next, std::max(leaves_.begin()->first, b_.now()));
      for (const Intent& in : intents_) next = std::min(next, std::max(in.due, b_.now()));
      if (!line_.empty() != clients_waiting_) next = b_.now();
      if (next > b_.now()) run_board_to(next);
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    interrupted_ = g_stop_day != 0;
    run_board_to(b_.now() + 50 * kPsPerMs);
    take_lines(true);
    check_invariants();
  }
  if (b_.stop_reason() == Board::Stop::Halted) fail("the core stopped: " + b_.stop_message());
  if (raw_.find("*** ERROR FATAL") != std::string::npos) fail("the firmware made a fatal stop");
  b_.remove_console_sink(sink);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  series_.close();
  timeline_.close();
  console_log_.close();
  return write_report(wall);
}

}  // namespace sim::shopday

namespace sim {

std::int32_t console_number(std::string_view line) {
  line = line.substr(0, 255);  // what the reader keeps of a line
  if (const auto nul = line.find('\0'); nul != std::string_view::npos) line = line.substr(0, nul);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bool negative = false;
  if (!line.empty() && line.front() == '-') {
    negative = true;
    line.remove_prefix(1);
  }
  std::uint32_t v = 0;
  for (const char c : line)
    v = v * 10 + static_cast<std::uint32_t>(static_cast<unsigned char>(c) - 0x30);
  return static_cast<std::int32_t>(negative ? 0u - v : v);
}

int run_shop_day(Board& board, const ShopDayOptions& options, std::ostream& err) {
  // The day reads the whole of the application's state: an image that lacks a part cannot run it.
  const AppView view(board);
  for (const AppView::Missing& m : view.missing()) {
    err << "s3cev40-sim: --shop-day: firmware image '" << options.image.string()
        << "': " << m.symbol << ": " << m.why << " (" << m.what << ")\n";
    return 2;
  }
  shopday::ShopDay day(board, options, err);
  return day.run();
}

}  // namespace sim

/*
 * Deals with SIGINT and SIGTERM in one of two ways. By default the handler flushes the registered
 * files and raises the signal again; once g_end_run is set it only records the signal in g_signal,
 * for the run to poll and die_of_received_signal() to raise at the end.
 */
#include "app/signals.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>

#include "app/output_file.hpp"
#include "frontends/wav.hpp"

namespace sim {

namespace {

std::atomic<OutputFile*> g_console_log{nullptr}, g_trace{nullptr};
std::atomic<WavStream*> g_audio{nullptr};
std::atomic<bool> g_end_run{false};
std::atomic<int> g_signal{0};

extern "C" void finish_and_stop(int sig) {
  if (g_end_run.load()) {
    g_signal = sig;  // the run loop ends the run; a second signal takes the default action
    return;
  }
  const int saved = errno;
  for (auto* file : {g_console_log.load(), g_trace.load()})
    if (file) file->finish_from_signal();
  if (WavStream* audio = g_audio.load()) audio->finish_from_signal();
  errno = saved;
  std::raise(sig);  // the handler was installed once: this is the default action
}

// The static initialiser runs once, so a later call does not re-arm a signal that SA_RESETHAND has
// put back to its default.
void install() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_handler = finish_and_stop;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return true;
  }();
  (void)installed;
}

}  // namespace

void finish_on_signal(OutputFile* console_log, OutputFile* trace, WavStream* audio) {
  install();
  g_console_log = console_log;
  g_trace = trace;
  g_audio = audio;
}

void end_run_on_signal() {
  install();
  g_end_run = true;
}

int signal_received() {
  return g_signal.load();
}

void end_by_signal_at_exit(int sig) {
  g_signal = sig;
}

void die_of_received_signal() {
  if (const int sig = g_signal.load()) {
    // A signal noted through end_by_signal_at_exit() may still have finish_and_stop installed,
    // which would catch the raise.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
}

SignalsHeld::SignalsHeld() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &s, &old_);
}

SignalsHeld::~SignalsHeld() {
  // Putting back the old mask, rather than unblocking both signals, lets holds nest.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace sim

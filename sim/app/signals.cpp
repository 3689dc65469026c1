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

extern "C" void finish_and_stop(int sig) {
  const int saved = errno;
  for (auto* file : {g_console_log.load(), g_trace.load()})
    if (file) file->finish_from_signal();
  if (WavStream* audio = g_audio.load()) audio->finish_from_signal();
  errno = saved;
  std::raise(sig);  // the handler was installed once: this is the default action
}

}  // namespace

void finish_on_signal(OutputFile* console_log, OutputFile* trace, WavStream* audio) {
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
  g_console_log = console_log;
  g_trace = trace;
  g_audio = audio;
}

SignalsHeld::SignalsHeld() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &s, &old_);
}

SignalsHeld::~SignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace sim

#include "app/signals.hpp"

#include <signal.h>

#include <atomic>
#include <csignal>

#include "frontends/wav.hpp"

namespace sim {

namespace {

std::atomic<WavStream*> g_audio{nullptr};

extern "C" void finish_and_stop(int sig) {
  if (WavStream* audio = g_audio.load()) audio->finish_from_signal();
  std::raise(sig);  // the handler was installed once: this is the default action
}

}  // namespace

void finish_on_signal(WavStream* audio) {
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
  g_audio = audio;
}

}  // namespace sim

// A peer of the card's TLS endpoint on the kit's loopback: one task of the simulated board for the
// whole fuzzing run, started for each input on a fresh port; the card's side runs once it listens.
#pragma once

#include <functional>
#include <vector>

#include "fuzz/network/kit_board.h"
#include "kesh/random.h"

namespace card_peer {

class peer {
 public:
  // serve runs on the peer's task; it calls listening() once it takes connections (or gave up).
  explicit peer(std::function<void(peer&)> serve) : serve_(std::move(serve)) {
    // The card's generator wants a seed before its first key; a fixed one keeps runs repeatable.
    const std::vector<unsigned char> noise(32, 0x3C);
    kesh::random::sysrand().feed(noise.data(), unsigned(noise.size()));
  }

  void listening() { semaphoreSignal(listening_); }
  int port() const { return port_; }

  // One session: the peer's, and the card's body beside it; returns when both ended.
  void session(const std::function<void()>& card) {
    port_ = 30000 + sessions_++ % 20000;
    kit_board::board::on_board(false, [&] {
      if (!start_) {
        semaphoreCreate(&start_, 0, "start");
        semaphoreCreate(&listening_, 0, "listening");
        semaphoreCreate(&done_, 0, "done");
        ThreadHandle h;
        if (threadCreateExt(&h, entry, this, "peer", 6, 128 * 1024) != CAL_OK) std::abort();
      }
      semaphoreSignal(start_);
      semaphoreWait(listening_, 0);
      card();
      semaphoreWait(done_, 0);
    });
  }

 private:
  static void entry(void* self) {
    auto* p = static_cast<peer*>(self);
    for (;;) {
      semaphoreWait(p->start_, 0);
      p->serve_(*p);
      semaphoreSignal(p->done_);
    }
  }

  std::function<void(peer&)> serve_;
  int port_ = 0;
  int sessions_ = 0;
  SemaphoreHandle start_ = nullptr, listening_ = nullptr, done_ = nullptr;
};

}  // namespace card_peer

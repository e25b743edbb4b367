// The simulated board's timer and watchdog blocks, attached for the length of a test.
#pragma once

#include "os.h"
#include "sim/bus.h"
#include "sim/models/a9timer/a9timer.h"
#include "sim/models/slcr/slcr.h"
#include "sim/models/swdt/swdt.h"

// Construction puts the three register blocks on the one shared bus and destruction takes them off
// in reverse order, while the members still exist, so a test only has to keep the object in scope.
struct ServicesBoard {
  sim::slcr::Slcr slcr;
  sim::swdt::Swdt swdt;
  sim::a9timer::A9Timers timers;

  ServicesBoard() {
    sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
    sim::Bus::instance().attach(sim::swdt::kBase, sim::swdt::kSize, swdt);
    sim::Bus::instance().attach(sim::a9timer::kBase, sim::a9timer::kSize, timers);
  }
  ~ServicesBoard() {
    sim::Bus::instance().detach(timers);
    sim::Bus::instance().detach(swdt);
    sim::Bus::instance().detach(slcr);
  }
  ServicesBoard(const ServicesBoard&) = delete;
  ServicesBoard& operator=(const ServicesBoard&) = delete;
};

// The count is handed to the kernel as ticks, so it means milliseconds only with a 1 kHz tick.
inline void sleepMs(unsigned ms) {
  OS_ERR err;
  OSTimeDly(ms, OS_OPT_TIME_DLY, &err);
}

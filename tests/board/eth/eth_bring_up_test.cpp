// The link and the PHY link brought up together the way their owner does, over the MAC's own MDIO
// port, and frames handed in from a host thread while the card polls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eth_board.h"
#include "cal/eth/EthLink.h"
#include "cal/eth/PhyLink.h"
#include "cal/kernel/CalKernel.h"
#include "sim/bus.h"
#include "sim/models/gem/gem.h"
#include "sim/harness.h"
#include "sim/models/gpio/gpio.h"
#include "sim/models/slcr/slcr.h"

namespace {

using cal::eth::keys::diagnostic;

// The link's own test board; each case here puts its own PHY on the MDIO bus.
struct Board : ethtest::EthBoard {
  void SetUp() override {
    EthBoard::SetUp();
    mdio->detach(1);
  }
  std::shared_ptr<cal::IEthLink> openLink() {
    auto link = makeLink();
    EXPECT_TRUE(link->open());
    return link;
  }
};

TEST_F(Board, PhyFoundAndConfiguredThroughTheLink) {
  struct Case {
    sim::Phy::Kind kind;
    unsigned address;
    bool partner;
    int linkUp;
    int speed;
  } cases[] = {
      {sim::Phy::Kind::TI, 1, true, 1, 100},
      {sim::Phy::Kind::Micrel, 3, true, 1, 1000},
      {sim::Phy::Kind::TI, 2, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = sim::run_board([&] {
      sim::LinkPartner partner;
      partner.present = c.partner;
      mdio->attach(c.address, std::make_shared<sim::Phy>(c.kind, partner));
      auto link = openLink();
      cal::PhyLink phy(link);
      ASSERT_TRUE(phy.open());
      int v = -1;
      ASSERT_TRUE(phy.getDiagnostic(cal::phy::keys::phyAddress, &v));
      EXPECT_EQ(static_cast<int>(c.address), v);
      EXPECT_TRUE(phy.setParameter(cal::phy::keys::init, 0));
      EXPECT_TRUE(phy.setParameter(cal::phy::keys::advertisement, 0x3E));
      EXPECT_TRUE(phy.setParameter(cal::phy::keys::mdix, 0));
      EXPECT_TRUE(phy.setParameter(cal::phy::keys::linkMode, 1)) << "no cable is no failure";
      threadSleep(3000);
      ASSERT_TRUE(phy.getDiagnostic(cal::phy::keys::linkUp, &v));
      EXPECT_EQ(c.linkUp, v);
      if (c.linkUp) {
        ASSERT_TRUE(phy.getDiagnostic(cal::phy::keys::speed, &v));
        EXPECT_EQ(c.speed, v);
      }
      uint64_t errors = 1;
      ASSERT_TRUE(link->getDiagnosticCounter(diagnostic::mdioReadErrors, &errors));
      EXPECT_EQ(0u, errors);
      link->close();
      mdio->detach(c.address);
    });
    EXPECT_TRUE(r.returned) << r.detail;
  }
}

TEST_F(Board, FramesFromAHostThreadAllArrive) {
  constexpr unsigned kFrames = 300;
  sim::BoardOptions options;
  options.time = sim::TimeMode::Real;
  auto r = sim::run_board(
      [&] {
        auto link = openLink();
        // The peer keeps at most half a ring of frames outstanding, as a well-behaved sender on a
        // loaded host must: an overrun would be the MAC's right, not a fault.
        std::atomic<unsigned> received{0};
        std::thread peer([&] {
          for (unsigned i = 0; i < kFrames; ++i) {
            for (int wait = 0; i >= received.load() + 32 && wait < 10000; ++wait) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sim::Frame f(60, 0);
            std::fill(f.begin(), f.begin() + 6, 0xff);
            f[14] = static_cast<uint8_t>(i);
            f[15] = static_cast<uint8_t>(i >> 8);
            wire->inject(std::move(f));
          }
        });
        unsigned got = 0, expected = 0;
        for (int poll = 0; poll < 20000 && got < kFrames; ++poll) {
          void* h;
          uint8_t* d;
          cal::eth::PortNumber port;
          uint32_t length;
          if (link->receive(h, d, port, length) > 0) {
            EXPECT_EQ(expected, unsigned{d[14]} | unsigned{d[15]} << 8) << "in order";
            ++expected;
            received = ++got;
            pool.give(h);
          } else {
            threadSleep(1);
          }
        }
        peer.join();
        EXPECT_EQ(kFrames, got);
        link->close();
      },
      options);
  EXPECT_TRUE(r.returned) << r.detail;
}

}  // namespace

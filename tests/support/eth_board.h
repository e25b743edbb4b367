// A board with the MAC, a PHY on its MDIO bus, an in-process wire, the SLCR and the GPIO block,
// and a pool of receive and transmit buffers in board memory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cal/eth/EthLink.h"
#include "sim/bus.h"
#include "sim/models/gem/gem.h"
#include "sim/harness.h"
#include "sim/models/gpio/gpio.h"
#include "sim/models/slcr/slcr.h"

namespace ethtest {

constexpr uint32_t kPoolBase = 0x06700000;
constexpr unsigned kPoolBuffers = 160;

struct BufferPool {
  std::vector<bool> used = std::vector<bool>(kPoolBuffers, false);
  bool refuse = false;
  unsigned limit = kPoolBuffers;  // refuses once this many are out

  static uint8_t* dataOf(unsigned i) { return reinterpret_cast<uint8_t*>(uintptr_t{kPoolBase} + i * 1536u); }
  static void* handleOf(unsigned i) { return reinterpret_cast<void*>(uintptr_t{i} + 1); }
  static unsigned indexOf(void* h) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h) - 1); }

  unsigned take(void*& handle, uint8_t*& data) {
    if (refuse || outstanding() >= limit) return 0;
    for (unsigned i = 0; i < kPoolBuffers; ++i) {
      if (!used[i]) {
        used[i] = true;
        handle = handleOf(i);
        data = dataOf(i);
        return 1;
      }
    }
    return 0;
  }
  void give(void* handle) {
    const unsigned i = indexOf(handle);
    EXPECT_LT(i, kPoolBuffers);
    EXPECT_TRUE(used[i]) << "buffer " << i << " released twice";
    used[i] = false;
  }
  unsigned outstanding() const {
    unsigned n = 0;
    for (bool u : used) n += u;
    return n;
  }
};

struct EthBoard : testing::Test {
  void SetUp() override {
    sim::Bus::instance().attach(sim::slcr::kBase, sim::slcr::kSize, slcr);
    sim::gpio::gpio().attach();
    mdio->attach(1, phy);
    gem = std::make_unique<sim::Gem>(mdio, wire);
    sim::Bus::instance().attach(sim::Gem::kBase0, sim::Gem::kSize, *gem);
  }
  void TearDown() override {
    sim::Bus::instance().detach(*gem);
    sim::gpio::gpio().detach();
    sim::Bus::instance().detach(slcr);
  }

  // The link made, configured as its owner does (100 Mb/s full duplex, 00:0a:35:00:01:02).
  std::shared_ptr<cal::IEthLink> makeLink() {
    auto link = cal::EthLinkFactory::getEthLink("X0");
    link->configureMemoryCallbacks([this](void*& h, uint8_t*& d) { return pool.take(h, d); },
                                   [this](void* h) { pool.give(h); });
    link->setParameter(cal::eth::keys::linkSpeed, 100);
    link->setParameter(cal::eth::keys::fullDuplex, 1);
    int high, low;
    cal::eth::macToParameters(kOwnMac, high, low);
    link->setParameter(cal::eth::keys::macHigh, high);
    link->setParameter(cal::eth::keys::macLow, low);
    return link;
  }

  // A frame to dst from a fixed source, payload bytes counting up from 0.
  static sim::Frame frameTo(const cal::eth::eth_addr& dst, size_t length) {
    sim::Frame f(length);
    for (size_t i = 0; i < length; ++i) f[i] = static_cast<uint8_t>(i);
    std::memcpy(f.data(), dst.data(), 6);
    return f;
  }

  static constexpr cal::eth::eth_addr kOwnMac = {0x00, 0x0a, 0x35, 0x00, 0x01, 0x02};
  static constexpr cal::eth::eth_addr kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

  sim::slcr::Slcr slcr;
  std::shared_ptr<sim::MdioBus> mdio = std::make_shared<sim::MdioBus>();
  std::shared_ptr<sim::Phy> phy = std::make_shared<sim::Phy>(sim::Phy::Kind::TI);
  std::shared_ptr<sim::InProcessWire> wire = std::make_shared<sim::InProcessWire>();
  std::unique_ptr<sim::Gem> gem;
  BufferPool pool;
};

}  // namespace ethtest

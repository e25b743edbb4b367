// The PHY link's scan and its TI and Micrel devices, over the PHY models or a scripted bus.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cal/eth/PhyLink.h"
#include "cal/kernel/CalKernel.h"
#include "sim/harness.h"
#include "sim/models/phy/phy.h"

namespace {

using cal::phy::keys::diagnostic;
using cal::phy::keys::parameter;

// Register access straight onto an MDIO bus; chosen registers can be made to fail.
struct BusAccess : cal::IPhyAccess {
  explicit BusAccess(std::shared_ptr<sim::MdioBus> b) : bus(std::move(b)) {}
  bool phyWrite(uint32_t a, uint32_t r, uint16_t v) override {
    // A refused write returns before the bus is touched, so the register keeps its old value.
    if (failing.count(r)) return false;
    bus->write(a, r, v);
    return true;
  }
  bool phyRead(uint32_t a, uint32_t r, uint16_t* v) override {
    // Counted before the failure check, so an access that is made to fail still counts as an
    // attempt.
    ++reads[a];
    if (failing.count(r)) return false;
    *v = bus->read(a, r);
    return true;
  }
  std::shared_ptr<sim::MdioBus> bus;
  std::set<uint32_t> failing;
  std::map<uint32_t, unsigned> reads;
};

// A bus of fixed register values: address -> {status, id1, id2}.
struct ScriptedAccess : cal::IPhyAccess {
  bool phyWrite(uint32_t, uint32_t, uint16_t) override { return true; }
  bool phyRead(uint32_t a, uint32_t r, uint16_t* v) override {
    ++reads[a];
    // An address without an entry, or a register outside 1 to 3, reads 0xFFFF. The range test also
    // protects the index: register 1 is element 0 and register 3 is element 2.
    auto it = phys.find(a);
    *v = it == phys.end() || r < 1 || r > 3 ? 0xFFFF : it->second[r - 1];
    return true;
  }
  std::map<uint32_t, std::array<uint16_t, 3>> phys;
  std::map<uint32_t, unsigned> reads;
};

// Runs the body inside the simulated board. A fatal assertion leaves just the body, so the board
// run still returns and the assertion itself records the failure.
void onBoard(const std::function<void()>& body) {
  auto r = sim::run_board(body);
  EXPECT_TRUE(r.returned) << r.detail;
}

TEST(PhyLinkScan, FindsTheFirstUsableAddressAndStopsAtAnUnknownPhy) {
  struct Case {
    const char* what;
    std::map<uint32_t, std::array<uint16_t, 3>> phys;
    bool opens;
    int address;
    // Highest address the scan may touch. It shows where the scan stopped: 3 in the
    // unknown-revision case, although a usable PHY waits at 4, and 31 on an empty bus.
    unsigned lastAddressRead;
  } cases[] = {
      {"TI behind an empty address", {{2, {0x7849, 0x2000, 0xA240}}}, true, 2, 2},
      {"Micrel", {{7, {0x7949, 0x0022, 0x1622}}}, true, 7, 7},
      {"status lacking 10 Mb/s half", {{1, {0x7049, 0x2000, 0xA240}}, {4, {0x7849, 0x2000, 0xA240}}}, true, 4, 4},
      {"unknown revision ends the scan", {{3, {0x7849, 0x2000, 0xA241}}, {4, {0x7849, 0x2000, 0xA240}}}, false, 0, 3},
      {"Micrel identifier 1 with a TI model", {{3, {0x7849, 0x0022, 0xA240}}}, false, 0, 3},
      {"empty bus", {}, false, 0, 31},
  };
  for (const Case& c : cases) {
    auto access = std::make_shared<ScriptedAccess>();
    access->phys = c.phys;
    cal::PhyLink link(access);
    EXPECT_EQ(c.opens, link.open()) << c.what;
    // The map is ordered by address, so its last key is the highest address read.
    EXPECT_EQ(c.lastAddressRead, access->reads.rbegin()->first) << c.what;
    int address = -1;
    EXPECT_EQ(c.opens, link.getDiagnostic(diagnostic::phyAddress, &address)) << c.what;
    // A scan that found nothing has no address to compare; the 0 in those rows is a filler.
    if (c.opens) {
      EXPECT_EQ(c.address, address) << c.what;
    }
  }
}

TEST(PhyLinkScan, FirstAddressOnlyInRangeAndNothingWithoutADevice) {
  auto access = std::make_shared<ScriptedAccess>();
  access->phys = {{1, {0x7849, 0x2000, 0xA240}}, {5, {0x7849, 0x2000, 0xA240}}};
  cal::PhyLink link(access);
  int v = 0;
  // Before open() there is no device to act on, so the keys from 0 to 13 are refused, except the
  // first scan address, which configures the scan itself.
  for (int key = 0; key <= 13; ++key) {
    if (key != parameter::firstScanAddress) {
      EXPECT_FALSE(link.setParameter(parameter(key), 1)) << key;
    }
  }
  EXPECT_FALSE(link.getDiagnostic(diagnostic::phyAddress, &v));
  EXPECT_TRUE(link.setParameter(parameter::firstScanAddress, 5));
  EXPECT_FALSE(link.setParameter(parameter::firstScanAddress, 0));
  // An MDIO address has five bits, so 31 is the last one and 32 cannot exist.
  EXPECT_FALSE(link.setParameter(parameter::firstScanAddress, 32));
  ASSERT_TRUE(link.open());
  ASSERT_TRUE(link.getDiagnostic(diagnostic::phyAddress, &v));
  EXPECT_EQ(5, v) << "the refused values left the first address at 5";
  // Address 1 holds an equally usable PHY, so the absence of reads there shows that the scan began
  // at 5.
  EXPECT_EQ(0u, access->reads.count(1));
}

// The PHY is made on the board: its reset runs on board time.
struct PhyOnBus : testing::Test {
  // Call it inside onBoard(), then open the link: the new PhyLink has no device until its scan
  // finds the PHY at address 1.
  void attach(sim::Phy::Kind kind, bool partner) {
    sim::LinkPartner p;
    p.present = partner;
    phy = std::make_shared<sim::Phy>(kind, p);
    bus->attach(1, phy);
    link = std::make_unique<cal::PhyLink>(access);
  }
  // A refused diagnostic is recorded without ending the test. The value starts at -1, which none
  // of the expected readings equals.
  int diag(diagnostic key) {
    int v = -1;
    EXPECT_TRUE(link->getDiagnostic(key, &v)) << key;
    return v;
  }
  std::shared_ptr<sim::MdioBus> bus = std::make_shared<sim::MdioBus>();
  std::shared_ptr<BusAccess> access = std::make_shared<BusAccess>(bus);
  std::shared_ptr<sim::Phy> phy;
  std::unique_ptr<cal::PhyLink> link;
};

TEST_F(PhyOnBus, TiBringUpAsTheOwnerConfiguresIt) {
  onBoard([&] {
    attach(sim::Phy::Kind::TI, true);
    ASSERT_TRUE(link->open());
    EXPECT_TRUE(link->setParameter(parameter::reset, 0));
    EXPECT_TRUE(link->setParameter(parameter::init, 0));
    EXPECT_TRUE(link->setParameter(parameter::advertisement, 60));
    // 0x0DE1 is made of the pause bits 0x0C00, the four speed and duplex bits 0x01E0 and the
    // selector 1.
    EXPECT_EQ(0x0DE1, phy->read(4)) << "10 and 100, half and full, pause";
    EXPECT_TRUE(link->setParameter(parameter::advertisement, 60)) << "nothing to change";
    EXPECT_TRUE(link->setParameter(parameter::advertisement, 0x1E)) << "speed mask 7 on a 10/100 PHY";
    // Half duplex at 100 (0x0080) and at 10 (0x0020) goes away: 0x0DE1 less 0x00A0 is 0x0D41. The
    // pause bits stay, and the gigabit part of the request is dropped, not refused.
    EXPECT_EQ(0x0D41, phy->read(4)) << "full duplex only, 10 and 100";
    EXPECT_TRUE(link->setParameter(parameter::mdix, 0));
    EXPECT_TRUE(link->setParameter(parameter::linkMode, 1));
    // Negotiation takes board time, so the link state is read after a wait.
    threadSleep(3000);
    EXPECT_EQ(1, diag(diagnostic::linkUp));
    EXPECT_EQ(100, diag(diagnostic::speed));
    EXPECT_EQ(1, diag(diagnostic::duplex));
    EXPECT_EQ(2, diag(diagnostic::autonegStatus));

    // In the forced modes used here, 0x10 goes with full duplex and 0x20 with half, while the low
    // digit picks the speed: 4 for 100, 2 for 1000, 8 for 10.
    EXPECT_TRUE(link->setParameter(parameter::linkMode, 0x14));
    EXPECT_EQ(0x2100, phy->read(0)) << "100 full, negotiation off";
    EXPECT_FALSE(link->setParameter(parameter::linkMode, 0x12)) << "no gigabit on this PHY";
    EXPECT_TRUE(link->setParameter(parameter::linkMode, 0x28));
    EXPECT_EQ(0x0000, phy->read(0)) << "10 half";
    EXPECT_EQ(0, diag(diagnostic::autonegStatus));
    EXPECT_EQ(10, diag(diagnostic::speed));
  });
}

TEST_F(PhyOnBus, TiDiagnosticsAndLedChoices) {
  onBoard([&] {
    attach(sim::Phy::Kind::TI, true);
    ASSERT_TRUE(link->open());
    EXPECT_TRUE(link->setParameter(parameter::loopback, 1));
    EXPECT_TRUE(phy->read(0) & 0x4000);
    EXPECT_TRUE(link->setParameter(parameter::loopback, 0));
    // The value must name both an LED and a mode: 8 has just the mode, 1 just the LED, and 0x21
    // both.
    EXPECT_FALSE(link->setParameter(parameter::ledMode, 8)) << "no LED chosen";
    EXPECT_FALSE(link->setParameter(parameter::ledMode, 1)) << "no mode chosen";
    EXPECT_TRUE(link->setParameter(parameter::ledMode, 0x21)) << "LED 0, mode 5";
    EXPECT_EQ(0x0012, phy->read(24) & 0x0012);
    EXPECT_TRUE(link->setParameter(parameter::startBist, 0));
    EXPECT_EQ(0, diag(diagnostic::bistErrors));

    // The call can succeed and yet leave its output alone, so the test passes in a recognisable
    // value.
    int distance = 12345;
    EXPECT_TRUE(link->setParameter(parameter::startCableTest, 0));
    EXPECT_TRUE(link->getDiagnostic(diagnostic::cableFaultDistance, &distance));
    EXPECT_EQ(12345, distance) << "a good cable has no peak to report";
    phy->setCableFault(20.0);
    // The test is started again once the fault is set, so the distance comes from a run that met
    // it.
    EXPECT_TRUE(link->setParameter(parameter::startCableTest, 0));
    EXPECT_EQ(20, diag(diagnostic::cableFaultDistance));

    EXPECT_TRUE(link->setParameter(parameter::powerDown, 1));
    EXPECT_TRUE(phy->read(0) & 0x0800);
    EXPECT_TRUE(link->setParameter(parameter::linkMode, 1));
    // The mask covers negotiation enable 0x1000, power-down 0x0800 and isolate 0x0400. 0x1800
    // means the first two are set and isolate is clear.
    EXPECT_EQ(0x1800, phy->read(0) & 0x1C00) << "restart keeps the power-down state";
  });
}

TEST_F(PhyOnBus, NoCableIsNoBringUpFailure) {
  // With no partner the set-up steps still succeed, and the link state is a valid reading of 0 and
  // not a failed diagnostic.
  for (auto kind : {sim::Phy::Kind::TI, sim::Phy::Kind::Micrel}) {
    onBoard([&] {
      attach(kind, false);
      ASSERT_TRUE(link->open());
      EXPECT_TRUE(link->setParameter(parameter::reset, 0));
      EXPECT_TRUE(link->setParameter(parameter::init, 0));
      EXPECT_TRUE(link->setParameter(parameter::advertisement, 60));
      EXPECT_TRUE(link->setParameter(parameter::linkMode, 1));
      EXPECT_EQ(0, diag(diagnostic::linkUp));
    });
  }
}

TEST_F(PhyOnBus, MicrelGigabitAndItsUnsupportedKeys) {
  onBoard([&] {
    attach(sim::Phy::Kind::Micrel, true);
    ASSERT_TRUE(link->open());
    EXPECT_TRUE(link->setParameter(parameter::init, 0));
    EXPECT_TRUE(link->setParameter(parameter::advertisement, 0x13)) << "1000 full only";
    // Register 9 holds the gigabit advertisement: 0x0200 is full duplex, and 0x0100 for half stays
    // clear.
    EXPECT_EQ(0x0200, phy->read(9));
    EXPECT_TRUE(link->setParameter(parameter::linkMode, 1));
    EXPECT_EQ(1, diag(diagnostic::linkUp));
    EXPECT_EQ(1000, diag(diagnostic::speed));
    EXPECT_EQ(1, diag(diagnostic::duplex));
    EXPECT_TRUE(link->setParameter(parameter::mdix, 2));
    for (parameter key : {parameter::startBist, parameter::startCableTest, parameter::register9Bit8,
                          parameter::loopback, parameter::ledMode, parameter::powerDown}) {
      EXPECT_FALSE(link->setParameter(key, 9)) << key;
    }
    int v;
    EXPECT_FALSE(link->getDiagnostic(diagnostic::autonegStatus, &v));
    EXPECT_TRUE(link->setParameter(parameter::linkMode, 0x12));
    // 0x0040 selects 1000 and 0x0100 full duplex; negotiation enable, 0x1000, is clear.
    EXPECT_EQ(0x0140, phy->read(0)) << "1000 full, negotiation off";
  });
}

TEST_F(PhyOnBus, AFailedAccessEndsTheOperation) {
  onBoard([&] {
    attach(sim::Phy::Kind::TI, true);
    ASSERT_TRUE(link->open());
    // Assigning replaces the whole set, so each step below has exactly one failing register. The
    // link was opened first, while nothing failed.
    access->failing = {23};
    EXPECT_FALSE(link->setParameter(parameter::init, 0));
    access->failing = {9};
    EXPECT_TRUE(link->setParameter(parameter::mdix, 1)) << "register 9 is best effort";
    EXPECT_EQ(0x4000, phy->read(25) & 0xC000);
    access->failing = {1};
    int v;
    EXPECT_FALSE(link->getDiagnostic(diagnostic::linkUp, &v));
    access->failing = {13};
    EXPECT_FALSE(link->setParameter(parameter::startCableTest, 0));
  });
}

}  // namespace

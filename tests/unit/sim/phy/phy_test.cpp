/*
 * Drives the PHY model directly through its register interface, without a MAC. One test runs both
 * PHY kinds with and without a link partner, in board time; the other reaches extended registers
 * through registers 13 and 14.
 */
#include <gtest/gtest.h>

#include "os.h"
#include "sim/harness.h"
#include "sim/models/phy/phy.h"

namespace {

void delayMs(OS_TICK ms) {
  OS_ERR err;
  OSTimeDly(ms, OS_OPT_TIME_DLY, &err);
}

TEST(PhyModel, NegotiatesWithAPartnerAndNotWithout) {
  struct Case {
    sim::Phy::Kind kind;
    bool partner;
    uint16_t id2;
    bool linkAfter3s;
  } cases[] = {
      {sim::Phy::Kind::TI, true, 0xA240, true},
      {sim::Phy::Kind::TI, false, 0xA240, false},
      {sim::Phy::Kind::Micrel, true, 0x1622, true},
      {sim::Phy::Kind::Micrel, false, 0x1622, false},
  };
  for (const Case& c : cases) {
    auto r = sim::run_board([&] {
      sim::LinkPartner partner;
      partner.present = c.partner;
      sim::Phy phy(c.kind, partner);
      EXPECT_EQ(c.id2, phy.read(3));
      // Mask 0x0024 joins link status (bit 2) and negotiation complete (bit 5).
      EXPECT_EQ(0u, phy.read(1) & 0x0024u) << "no link straight after reset";
      delayMs(3000);
      const bool link = (phy.read(1) & 0x0004u) != 0;
      EXPECT_EQ(c.linkAfter3s, link);
      EXPECT_EQ(c.linkAfter3s, (phy.read(1) & 0x0020u) != 0) << "negotiation complete";
      if (c.kind == sim::Phy::Kind::Micrel && link) {
        EXPECT_EQ(0x0048u, phy.read(31) & 0x0078u) << "1000 full";
      }
      if (c.kind == sim::Phy::Kind::TI && link) {
        // 0x0015 is link, full duplex and negotiation complete; bit 1 is in the mask and must be
        // clear, as it would mean 10 Mbit/s.
        EXPECT_EQ(0x0015u, phy.read(16) & 0x0017u) << "100 full, negotiated";
      }
    });
    EXPECT_TRUE(r.returned) << r.detail;
  }
}

TEST(PhyModel, ExtendedRegistersThroughTheIndirection) {
  sim::Phy phy(sim::Phy::Kind::TI);
  // Register 13 selects the address function, register 14 takes the address, then 13 switches to
  // data and 14 carries the value. The order matters because register 14 changes meaning with 13.
  auto extWrite = [&](uint16_t a, uint16_t v) {
    phy.write(13, 0x001F);
    phy.write(14, a);
    phy.write(13, 0x401F);
    phy.write(14, v);
  };
  auto extRead = [&](uint16_t a) {
    phy.write(13, 0x001F);
    phy.write(14, a);
    phy.write(13, 0x401F);
    return phy.read(14);
  };
  extWrite(0x460, 0x0800);
  EXPECT_EQ(0x0800u, extRead(0x460));
  phy.setCableFault(20.0);
  EXPECT_GE(extRead(0x180) & 0xFF, 14u) << "a peak at the fault";
}

}  // namespace

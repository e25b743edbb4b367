// The networking thread of fallback mode on the simulated board: a start the stack refuses is
// reported at once, not after the wait for the stack's start runs out, and the thread ends before
// its object goes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "cal/kernel/CalKernel.h"
#include "console.h"
#include "network/tl/tcpip/facade/TcpIpStack.h"
#include "networking_thread.h"
#include "sim/clock.h"
#include "support/eth_board.h"
#include "unit/network/capture_logger.h"
#include "xnet/xnet.h"

namespace {

using fieldbus::tl::tcpip::facade::TcpIpStack;

constexpr cal::eth::eth_addr kCardMac = {0x00, 0x00, 0x1B, 0x00, 0x00, 0x01};

struct NetworkingThreadBoard : ethtest::EthBoard {
  CaptureLogger log;
};

TEST_F(NetworkingThreadBoard, AStartTheStackRefusesEndsAtOnce) {
  std::string failure;
  uint64_t tookNs = 0;
  auto r = sim::run_board([&] {
    mutexCreate(&printMutex, "print_mtx");
    xnet_reset();
    TcpIpStack stack("X0", log.logger());
    ASSERT_TRUE(stack.initializeEthLink(kCardMac));
    // The stack already runs: the thread's own start is refused.
    ASSERT_TRUE(stack.startTcpIp("ControlCardQuarn", {}, false, {}, "3"));
    {
      quarn::NetworkingThread networking(stack);
      const uint64_t start = sim::now_ns();
      try {
        networking.startAndWaitTillInitialized(quarn::FallbackReason::FlashBootFailed);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      tookNs = sim::now_ns() - start;
    }
    stack.stopTcpIp();
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(failure, "Failed to initialize network!");
  EXPECT_LT(tookNs, 1000000000u) << "the wait for the stack ran out instead";
  EXPECT_NE(r.console.find("failed to start network!"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("NetworkingThread object destroyed"), std::string::npos) << r.console;
}

}  // namespace

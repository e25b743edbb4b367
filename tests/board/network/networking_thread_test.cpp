// The networking thread of fallback mode on the simulated board: a start the stack refuses is
// reported at once, not after the wait for the stack's start runs out, and the thread ends before
// its object goes. The production-test road's beacon listener beside it: a listener whose thread
// ends without a beacon ends the road's wait.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "cal/kernel/CalKernel.h"
#include "console.h"
#include "network/tl/tcpip/facade/TcpIpStack.h"
#include "networking_thread.h"
#include "production_test_road.h"
#include "sim/clock.h"
#include "support/eth_board.h"
#include "unit/network/capture_logger.h"
#include "xnet/xnet.h"

namespace {

using fieldbus::tl::tcpip::facade::TcpIpStack;

constexpr cal::eth::eth_addr kCardMac = {0x00, 0x00, 0x1B, 0x00, 0x00, 0x01};

struct NetworkingThreadBoard : ethtest::EthBoard {
  // Runs the body on the board with the kit running on the board's interface.
  sim::BoardResult runWithKit(const std::function<void(TcpIpStack&)>& body) {
    return sim::run_board([&] {
      mutexCreate(&printMutex, "print_mtx");
      xnet_reset();
      TcpIpStack stack("X0", log.logger());
      ASSERT_TRUE(stack.initializeEthLink(kCardMac));
      ASSERT_TRUE(stack.startTcpIp("ControlCardQuarn", {}, false, {}, "3"));
      body(stack);
      stack.stopTcpIp();
    });
  }
  CaptureLogger log;
};

TEST_F(NetworkingThreadBoard, AStartTheStackRefusesEndsAtOnce) {
  std::string failure;
  uint64_t tookNs = 0;
  // The stack already runs: the thread's own start is refused.
  auto r = runWithKit([&](TcpIpStack& stack) {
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
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_EQ(failure, "Failed to initialize network!");
  EXPECT_LT(tookNs, 1000000000u) << "the wait for the stack ran out instead";
  EXPECT_NE(r.console.find("failed to start network!"), std::string::npos) << r.console;
  EXPECT_NE(r.console.find("NetworkingThread object destroyed"), std::string::npos) << r.console;
}

TEST_F(NetworkingThreadBoard, AListenerThatCannotBindEndsTheWait) {
  bool took = true;
  auto r = runWithKit([&](TcpIpStack&) {
    // The beacon's port is taken.
    const int other = xnet_socket(XNET_AF_INET, XNET_SOCK_DGRAM, 0);
    xnet_sockaddr_in at{};
    at.sin_family = XNET_AF_INET;
    at.sin_port = xnet_htons(quarn::kBeaconPort);
    ASSERT_EQ(0, xnet_bind(other, &at, sizeof at));
    {
      quarn::BootServerBeaconListener listener;
      listener.start();
      took = listener.awaitBeacon();
    }
    xnet_close(other);
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_FALSE(took);
  EXPECT_NE(r.console.find("Thread run failed"), std::string::npos) << r.console;
}

}  // namespace

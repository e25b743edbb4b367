// Several takers share one pool and hand packets to each other through parked handles: no packet
// may be lost, and none may ever have two owners at once. Takers run as kernel tasks of the board
// and as plain host threads beside them, as the kit's thread, the networking thread and the main
// task do on the card.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/lockfree/queue.hpp>

#include "cal/kernel/CalKernel.h"
#include "network/common/util/UniquePtrStorage.h"
#include "network/ll/netpkt/NetPktStorage.h"
#include "sim/harness.h"

using namespace fieldbus::ll::netpkt;
using fieldbus::common::util::UniquePtrStorage;

// Boost Lockfree's fixed-size free list reads the link of a node that another thread may already have
// taken and be rewriting; the tagged compare-and-swap then fails and the stale value is dropped. That
// read is by design and not ours to fix; every other race still stops the run.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::lockfree::detail::fixed_size_freelist\n";
}

namespace {

constexpr unsigned kPackets = 64;
constexpr int kNobody = -1;
constexpr int kRounds = 20000;

struct SharedPool {
  NetPktStorage pool{256, kPackets, "stress", nullptr, true};
  UniquePtrStorage<NetPktPtr> parked{kPackets};
  boost::lockfree::queue<void*, boost::lockfree::fixed_sized<true>> handles{kPackets};
  std::atomic<int> owner[kPackets];
  std::atomic<unsigned> faults{0};
  std::atomic<unsigned> handedOver{0};
  std::atomic<int> producing{0};

  SharedPool() {
    for (auto& o : owner) o.store(kNobody);
  }

  // Claims a packet for worker id and marks its buffer; a packet that already has an owner is a fault.
  void claim(const NetPktPtr& p, int id) {
    int expected = kNobody;
    if (!owner[p.get_deleter().index()].compare_exchange_strong(expected, id)) faults++;
    std::memset(p->data(), id, 64);
    p->setPacketSize(64, 14);
  }

  // Checks that nobody else wrote into the buffer while id held it, then gives up ownership.
  void disown(const NetPktPtr& p, int id) {
    for (int i = 0; i < 64; ++i) {
      if (p->data()[i] != static_cast<uint8_t>(id)) {
        faults++;
        break;
      }
    }
    int expected = id;
    if (!owner[p.get_deleter().index()].compare_exchange_strong(expected, kNobody)) faults++;
  }
};

using Pause = std::function<void()>;

// Takes packets and either returns them or parks them for a consumer. The caller counts itself in
// s.producing before it starts.
void producer(SharedPool& s, int id, const Pause& pause) {
  std::vector<NetPktPtr> held;
  for (int r = 0; r < kRounds; ++r) {
    if (auto p = s.pool.allocate(0, NetPkt::kNoTag)) {
      s.claim(p, id);
      held.push_back(std::move(p));
    } else if (held.empty()) {
      // All packets are parked or with other producers: let the consumers run.
      pause();
      --r;
      continue;
    }
    if (held.size() > 3 || (!held.empty() && r % 3 == 0)) {
      NetPktPtr p = std::move(held.back());
      held.pop_back();
      s.disown(p, id);
      if (r % 2 == 0) {
        void* handle = s.parked.push(std::move(p));
        if (handle == nullptr || !s.handles.bounded_push(handle)) s.faults++;
      }
    }
    if (r % 64 == 0) pause();
  }
  for (auto& p : held) s.disown(p, id);
  held.clear();
  s.producing--;
}

// Picks parked packets up, checks them, owns them for a moment and lets them go back to the pool.
void consumer(SharedPool& s, int id, const Pause& pause) {
  for (;;) {
    // A failed pop may still have written to handle: only its answer counts.
    void* handle = nullptr;
    const bool last = s.producing.load() == 0;
    if (!s.handles.pop(handle)) {
      if (last) return;
      pause();
      continue;
    }
    NetPktPtr p = s.parked.pop(handle);
    if (!p) {
      s.faults++;
      continue;
    }
    s.claim(p, id);
    s.disown(p, id);
    s.handedOver++;
  }
}

struct TaskStart {
  SharedPool* shared;
  int id;
  bool isProducer;
  SemaphoreHandle done;
};

void taskBody(void* arg) {
  auto* start = static_cast<TaskStart*>(arg);
  const Pause pause = [] { threadSleep(1); };
  if (start->isProducer) {
    producer(*start->shared, start->id, pause);
  } else {
    consumer(*start->shared, start->id, pause);
  }
  semaphoreSignal(start->done);
  threadSleep(0xFFFFFFFFu);
}

void expectEveryPacketBack(SharedPool& s) {
  EXPECT_EQ(s.faults.load(), 0u);
  EXPECT_GT(s.handedOver.load(), 5000u) << "too little traffic crossed owners";
  EXPECT_EQ(s.pool.inUse(), 0);
  EXPECT_LE(s.pool.maxInUse(), kPackets);
  std::set<NetPkt*> all;
  std::vector<NetPktPtr> held;
  while (auto p = s.pool.allocate(0, 0)) {
    all.insert(p.get());
    held.push_back(std::move(p));
  }
  EXPECT_EQ(all.size(), kPackets);
  EXPECT_EQ(held.size(), kPackets);
}

}  // namespace

TEST(NetPktStress, HostThreadsShareOnePool) {
  SharedPool s;
  const Pause yield = [] { std::this_thread::yield(); };
  std::vector<std::thread> threads;
  s.producing = 4;
  for (int id = 4; id < 7; ++id) threads.emplace_back([&s, id, &yield] { consumer(s, id, yield); });
  for (int id = 0; id < 4; ++id) threads.emplace_back([&s, id, &yield] { producer(s, id, yield); });
  for (auto& t : threads) t.join();
  expectEveryPacketBack(s);
}

TEST(NetPktStress, KernelTasksAndHostThreadsShareOnePool) {
  SharedPool s;
  const auto result = sim::run_board([&s] {
    SemaphoreHandle done = nullptr;
    ASSERT_EQ(semaphoreCreate(&done, 0, "stress done"), CAL_OK);
    // Producers and consumers at priorities above and below the main task, plus host threads.
    const struct {
      int id;
      bool isProducer;
      uint8_t priority;
    } tasks[] = {{0, true, 4}, {1, true, 7}, {4, false, 3}, {5, false, 8}};
    std::vector<TaskStart> starts;
    starts.reserve(std::size(tasks));
    s.producing = 4;
    std::vector<std::thread> hostThreads;
    const Pause yield = [] { std::this_thread::yield(); };
    hostThreads.emplace_back([&s, &yield] { producer(s, 2, yield); });
    hostThreads.emplace_back([&s, &yield] { producer(s, 3, yield); });
    hostThreads.emplace_back([&s, &yield] { consumer(s, 6, yield); });
    for (const auto& t : tasks) {
      starts.push_back({&s, t.id, t.isProducer, done});
      ThreadHandle handle = nullptr;
      ASSERT_EQ(threadCreateExt(&handle, taskBody, &starts.back(), t.isProducer ? "producer" : "consumer", t.priority,
                                16 * 1024),
                CAL_OK);
    }
    for (std::size_t i = 0; i < std::size(tasks); ++i) EXPECT_EQ(semaphoreWait(done, 0), CAL_OK);
    for (auto& t : hostThreads) t.join();
    EXPECT_EQ(semaphoreDelete(done), CAL_OK);
  });
  EXPECT_TRUE(result.returned) << result.detail;
  expectEveryPacketBack(s);
}

// The registry of every thread by name and handle, and the kernel layer's process-wide object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cal/kernel/CalKernel.h"
#include "cal/kernel/KernelDebugInfo.h"
#include "common/shell/ICommand.h"

namespace cal {

struct ThreadInfo {
  std::string name;
  void* handle = nullptr;  // a ThreadHandle, or a proxy record of a kernel task
};

class IThreadList {
 public:
  virtual ~IThreadList() = default;
  virtual void addThread(std::string name, void* handle) = 0;
  virtual void removeThread(void* handle) = 0;
  virtual ThreadInfo findThread(std::string name) = 0;
  virtual ThreadInfo getThreadAt(unsigned index) = 0;
  virtual std::shared_ptr<std::vector<ThreadInfo>> getThreadList() = 0;
};

class ThreadList : public IThreadList {
 public:
  ~ThreadList() override;
  // An empty name is registered as "Unnamed_Thread" and a running number.
  void addThread(std::string name, void* handle) override;
  void removeThread(void* handle) override;
  ThreadInfo findThread(std::string name) override;
  ThreadInfo getThreadAt(unsigned index) override;
  // A copy; the kernel tasks' proxy records are refreshed first.
  std::shared_ptr<std::vector<ThreadInfo>> getThreadList() override;

  // Registers the start-up task and the kernel's timer, statistics, tick and idle tasks.
  void targetSpecificSetup();

 private:
  std::vector<ThreadInfo> list_;
  uint16_t unnamedCount_ = 0;
};

// Proxy records of the tasks threadCreateExt does not make: start-up, timer, statistics, tick, idle.
std::vector<ThreadHandle>& kernelTaskProxies();

class Kernel {
 public:
  // Made on first use; tasks preempt each other, so the registry is used under the kernel lock.
  static Kernel& instance();

  Kernel();
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The registry, locked for the lifetime of the returned guard.
  class Locked {
   public:
    explicit Locked(Kernel& k);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ThreadList* operator->() { return &kernel_.list_; }

   private:
    Kernel& kernel_;
  };
  Locked threads() { return Locked(*this); }

 private:
  std::unique_ptr<kernel::KernelDebugInfo> debugInfo_;
  ThreadList list_;
  // "profiling mem" and "profiling heap"; empty while no command registry is installed.
  std::vector<std::unique_ptr<cc::shell::ICommandRegistration>> commands_;
  MutexHandle lock_ = nullptr;
};

}  // namespace cal

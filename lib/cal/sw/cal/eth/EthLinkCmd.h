// A shell command that adds made-up amounts to the Ethernet link's counters, so the reporting above
// the link can be exercised without traffic or faults.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/shell/ICommand.h"

namespace cal {

class EthLinkCmd : public cc::shell::ICommand {
 public:
  // (operation: 0 add, 1 reset one, 2 reset all; diagnostic key; port; value) -> done
  using Simulation = std::function<bool(uint8_t, uint8_t, uint8_t, uint64_t)>;

  EthLinkCmd(Simulation simulation, bool multiPort)
      : simulation_(std::move(simulation)), multiPort_(multiPort) {}

  void execute(const cc::shell::CommandArguments& arguments, cc::shell::IShellView& view,
               cc::shell::IShellMenu* menu) override;
  void argumentAssistance(const cc::shell::CommandArguments&, std::vector<std::string>&) override {}
  std::string shortDescription() override;
  std::string help() override;

 private:
  Simulation simulation_;
  bool multiPort_;
};

}  // namespace cal

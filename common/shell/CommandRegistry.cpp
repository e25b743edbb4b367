/*
 * Holds the program's command registry, owned by a smart pointer and published through an atomic
 * one that get() reads without touching the owner.
 */
#include <atomic>

#include "common/shell/ICommand.h"

namespace cc::shell {

namespace {
struct Holder {
  std::unique_ptr<ICommandRegistry> owned;
  std::atomic<ICommandRegistry*> current{nullptr};
};

// Constructed on first use, so it is ready even for a static initialiser elsewhere.
Holder& holder() {
  static Holder h;  // destroyed at program exit
  return h;
}
}  // namespace

std::string CommandArguments::at(std::size_t index) const {
  return index < words_.size() ? words_[index] : std::string();
}

ICommandRegistry* CommandRegistry::get() { return holder().current.load(); }

void CommandRegistry::install(std::unique_ptr<ICommandRegistry> registry) {
  Holder& h = holder();
  // The raw pointer is taken before the move below, which leaves registry null.
  h.current.store(registry.get());
  h.owned = std::move(registry);
}

}  // namespace cc::shell

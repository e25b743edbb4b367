// The interrupt controller: numbered sources (0..95 as on the card), each with a handler, an enable
// bit, a priority (lower runs first) and an end-of-interrupt mode. Device models raise sources with
// sim::raise_interrupt; the kernel delivers them between task slices, in interrupt context.
#pragma once

#include <cstdint>

namespace sim::intc {

constexpr unsigned kSources = 96;

using Handler = void (*)(void* arg);

void connect(unsigned irq, Handler handler, void* arg);
void disconnect(unsigned irq);
void enable(unsigned irq);
void disable(unsigned irq);
bool is_enabled(unsigned irq);
void set_priority(unsigned irq, uint8_t priority);
// false (default): the dispatcher ends the interrupt itself after the handler;
// true: the source stays active (raising it again only marks it pending) until eoi().
void set_handler_ends(unsigned irq, bool handler_ends);
void eoi(unsigned irq);
bool is_pending(unsigned irq);
// How often the source's handler ran since the last reset.
uint64_t delivered(unsigned irq);

// Kernel side: whether a source is pending, enabled, not active and has a handler.
bool deliverable();
// Runs the handler of the most urgent deliverable source; false when there was none.
bool dispatch_one();
// Every source disconnected, disabled, not pending (a new boot).
void reset();

}  // namespace sim::intc

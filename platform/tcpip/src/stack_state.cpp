// lwIP keeps its state in file-scope variables and has no way to stop; its objects are built
// with their data in sections of their own (lwip_data, lwip_bss), so that a stop of the kit can put
// every variable back as it was before the first start, and a start after it begins afresh.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kit_internal.h"

extern "C" {
extern uint8_t __start_lwip_data[] __attribute__((weak)), __stop_lwip_data[] __attribute__((weak));
extern uint8_t __start_lwip_bss[] __attribute__((weak)), __stop_lwip_bss[] __attribute__((weak));
}

namespace xnet {

namespace {

const std::vector<uint8_t> &pristineData() {
  // Taken at the first use, before the stack has ever run.
  static const std::vector<uint8_t> data = __start_lwip_data ? std::vector<uint8_t>(__start_lwip_data, __stop_lwip_data)
                                                             : std::vector<uint8_t>();
  return data;
}
const bool g_taken = !pristineData().empty() || true;

}  // namespace

void restoreStackState() {
  (void)g_taken;
  const std::vector<uint8_t> &data = pristineData();
  if (!data.empty()) std::memcpy(__start_lwip_data, data.data(), data.size());
  if (__start_lwip_bss) std::memset(__start_lwip_bss, 0, size_t(__stop_lwip_bss - __start_lwip_bss));
}

}  // namespace xnet

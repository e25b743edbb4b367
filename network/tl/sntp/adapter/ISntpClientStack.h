#pragma once

namespace fieldbus::tl::sntp::adapter {

// What the time client needs of the TCP/IP stack (nothing in this program uses it).
class ISntpClientStack {
 public:
  virtual ~ISntpClientStack() = default;
  virtual int reservedSntp0() = 0;
};

}  // namespace fieldbus::tl::sntp::adapter

/*
 * Puts a simulated crypto chip on the I2C board for tests and gives it its configuration and key.
 * A test builds a ChipBoard, then calls personalise from a body passed to run, where the bus
 * exists.
 */
#include "support/chip_board.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "kesh/keystorage.h"

namespace chip_test {

const unsigned char kAuthKey[32] = {0x5a, 0x11, 0x3c, 0x9e, 0x01, 0x77, 0xc4, 0x28, 0x90, 0x0d, 0xe3,
                                    0x41, 0x6b, 0xa2, 0x13, 0xff, 0x08, 0x5e, 0x72, 0x36, 0xb9, 0x4c,
                                    0xd0, 0x1a, 0x83, 0x67, 0x2f, 0xe8, 0x95, 0x04, 0xcb, 0x30};

ChipBoard::ChipBoard(sim::atecc::Kind kind, std::string state_dir)
    : dir(state_dir.empty() ? kesh_test::temp_dir() : std::move(state_dir)),
      chip(std::make_unique<sim::atecc::Chip>(kind, dir + "/" + sim::atecc::kStateName)) {
  chip->connect();
}

// The chip goes first, ahead of the bus wrapper and the I2C board.
ChipBoard::~ChipBoard() {
  chip.reset();
}

sim::BoardResult ChipBoard::run(const std::function<void()>& body) {
  sim::BoardOptions options;
  options.board_dir = dir;
  return sim::run_board(
      [&] {
        // The bus lives only as long as the run: the wrapper is dropped before the bus table is
        // emptied.
        bus = std::make_unique<osa_i2cbus_impl>(cal::CalCreateI2CBus());
        body();
        bus.reset();
        cal::CalSetI2CBus(nullptr);
      },
      options);
}

void personalise(kesh::atcadev& dev) {
  dev.open();
  dev.set_io_protection(15, 1, 1);
  dev.configure(kesh::keystorage::SLOT_CONFIGS, kesh::keystorage::KEY_CONFIGS);
  // The slot number sits above three lower address bits, so slot 15 gives 0x78. A failed write
  // returns here, before the lock.
  ASSERT_TRUE(dev.write(kesh::atcadev::ZONE_DATA, kesh::atcadev::READ_32, 15 << 3, kAuthKey, nullptr));
  dev.lock(0x81, 0);
}

std::string host_tool(const std::string& args) {
  std::string out = kesh_test::run(std::string("/usr/bin/python3 ") + CHIP_PY_TOOL + " " + args);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string hex(const bytes& b) {
  return kesh_test::hex(b);
}

// Stops at the first pair that does not start with a hex digit and drops an odd last digit:
// "5a113" gives 5a 11.
bytes unhex(const std::string& text) {
  bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) break;
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace chip_test

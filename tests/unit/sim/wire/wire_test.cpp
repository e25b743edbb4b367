// Wires: the in-process peer, and the recorder's pcap file read back by its published layout.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim/models/wire/wire.h"
#include "support/scratch_dir.h"

namespace {

// Copies the bytes as they stand, so it gives the file's value on a little-endian host. The caller
// must make sure that at + 4 is within the data.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Sends one frame each way through the recorder, then reads the file. The inner block matters: the
// recorder and writer are gone at its end, so the file is complete before it is opened.
TEST(RecordedWire, BothDirectionsGoToThePcapFile) {
  const std::filesystem::path path = test_support::scratch_dir("recorded-wire") + "/wire.pcap";
  auto inner = std::make_shared<sim::InProcessWire>();
  {
    auto pcap = std::make_shared<sim::PcapWriter>(path.string());
    sim::RecordedWire wire(inner, pcap);
    std::vector<sim::Frame> delivered;
    wire.setReceiver([&](sim::Frame f) { delivered.push_back(std::move(f)); });
    const uint8_t out[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    wire.send(out, sizeof out);
    inner->inject(sim::Frame(70, 0x5a));
    ASSERT_EQ(1u, delivered.size());
    EXPECT_EQ(70u, delivered[0].size());
    sim::Frame atPeer;
    ASSERT_TRUE(inner->takeSent(atPeer));
    EXPECT_EQ(60u, atPeer.size());
  }
  inner->inject(sim::Frame(70, 0));  // the recorder is gone: nothing receives, nothing breaks

  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A 24-byte file header, then a 16-byte header before each frame: 24 + 16 + 60 + 16 + 70 = 186.
  ASSERT_EQ(24u + 16 + 60 + 16 + 70, file.size());
  EXPECT_EQ(0xa1b23c4du, le32(file, 0)) << "nanosecond time stamps";
  EXPECT_EQ(0x00040002u, le32(file, 4)) << "version 2.4";
  EXPECT_EQ(1u, le32(file, 20)) << "Ethernet";
  // Offsets 8 and 12 of a record header hold the captured and the original length; they agree
  // because nothing was cut off.
  EXPECT_EQ(60u, le32(file, 24 + 8));
  EXPECT_EQ(60u, le32(file, 24 + 12));
  EXPECT_EQ(0xff, file[24 + 16]);
  EXPECT_EQ(70u, le32(file, 24 + 16 + 60 + 8));
  EXPECT_EQ(0x5a, file.back());
  std::filesystem::remove(path);
}

}  // namespace

// The keystore and its container file on the card's "flash0", checked against an independent
// reader and writer of the file format (tools/keystore/kdb.py).
#include <gtest/gtest.h>

#include <fstream>

#include "fixtures.h"
#include "kesh/sec_file.h"
#include "kesh/secmod.h"
#include "kesh/storage.h"
#include "kesh/system.h"
#include "kesh/util.h"
#include "pki/support.h"
#include "support/fs_board.h"

using kesh_test::bytes;

namespace {

const std::string kKdb = std::string(KESH_PYTHON) + " " + KESH_KEYSTORE_TOOL;
constexpr const char* kStore = "/flash0/keystore/swkeys.kdb";

// Host-side files live under dir_, card files in flash that outlasts a single boot: what one
// boot() writes, the next one in the same test finds. Card code runs inside the lambda given to
// boot(), and data crosses over through captured references, so results are read after boot() has
// come back.
class Keystore : public fsboard::FsBoard {
 protected:
  std::string host(const std::string& name) { return (dir_ / name).string(); }

  // The bytes of a card file, copied to the host.
  bytes fetch(const char* path) {
    bytes out;
    const sim::BoardResult r = boot([&] {
      FileSystemInit();
      out = kesh::readfile(path);
    });
    EXPECT_TRUE(r.returned) << r.detail;
    return out;
  }
  void put(const char* path, const bytes& data) {
    const sim::BoardResult r = boot([&] {
      FileSystemInit();
      kesh::mkdir_for_path(path);
      kesh::writefile(path, data);
    });
    EXPECT_TRUE(r.returned) << r.detail;
  }
  std::string kdb(const std::string& args) { return kesh_test::run(kKdb + " " + args + " 2>&1"); }
};

TEST_F(Keystore, FilesTheCardWritesReadWithTheIndependentReaderAndTheOtherWayRound) {
  const kesh::certificate root = pki_test::cert("root");
  // Two 32-byte keys in one blob, from a fixed seed: bytes 0 to 31 are key 0 and bytes 32 to 63
  // are key 1, which "img:1" fetches below.
  const bytes symkey = kesh_test::random_bytes(64, 7);
  const sim::BoardResult written = boot([&] {
    FileSystemInit();
    kesh::storage ks(kStore, false);
    EXPECT_EQ(ks.size(), 0u);
    ks.add("root", root);
  });
  ASSERT_TRUE(written.returned) << written.detail;
  kesh_test::write_host(host("swkeys.kdb"), fetch(kStore));
  const std::string listing = kdb("read " + host("swkeys.kdb"));
  EXPECT_TRUE(fsboard::has(listing, "\"key_set\": \"software\"")) << listing;
  EXPECT_TRUE(fsboard::has(listing, "\"name\": \"root\"")) << listing;
  EXPECT_TRUE(fsboard::has(listing, kesh_test::hex(bytes(root.as_bin().begin(), root.as_bin().end())))) << listing;
  EXPECT_TRUE(fsboard::has(listing, "\"items_in_header\": 1")) << listing;

  // The other way: the tool's file with a certificate, a symmetric key and a security module.
  kesh::secmod module;
  // Empty strings at positions 1 and 4 show that fields keep their places; dropping empties would
  // move "model" to position 1.
  module.fields = {"vendor", "", "model", "fw 1.2", "", "serial"};
  const auto module_bin = module.as_bin();
  kesh_test::write_host(host("sym.bin"), symkey);
  kesh_test::write_host(host("mod.bin"), bytes(module_bin.begin(), module_bin.end()));
  kesh_test::write_host(host("root.der"), pki_test::fixture("root.der"));
  // The same three items under two key sets. Opening is given no hint which set the file uses, so
  // it has to find out from the file.
  for (const char* keys : {"software", "zero"}) {
    SCOPED_TRACE(keys);
    // Item numbers follow the order on the command line: root is 0, img 1 and hsm 2. The figure
    // after --item is the kind of item, not its position.
    kdb(std::string("write ") + host("tool.kdb") + " --keys " + keys + " --item 0 root " + host("root.der") +
        " --item 5 img " + host("sym.bin") + " --item 7 hsm " + host("mod.bin"));
    put(kStore, kesh_test::read_host(host("tool.kdb")));
    const sim::BoardResult r = boot([&] {
      FileSystemInit();
      kesh::storage ks(kStore, true);
      ASSERT_EQ(ks.size(), 3u);
      EXPECT_TRUE(ks.is_trusted_root(root.fp()));
      const auto k1 = ks.get_symkey("img:1");
      EXPECT_EQ(bytes(k1.begin(), k1.end()), bytes(symkey.begin() + 32, symkey.end()));
      EXPECT_EQ(ks.secmod_index(), 2);
      std::unique_ptr<kesh::storable> m(ks.get(2));
      EXPECT_EQ(static_cast<kesh::secmod*>(m.get())->fields, module.fields);
    });
    EXPECT_TRUE(r.returned) << r.detail;
  }
}

// Starts from one good file with two items and damages a copy per row. Damage anywhere counts
// against the whole store: a flipped byte in the second item leaves no item open although the
// first is intact, so the rows expect 0 throughout.
TEST_F(Keystore, DamagedFilesAreRefusedAndLeftAsTheyAre) {
  kesh_test::write_host(host("root.der"), pki_test::fixture("root.der"));
  kesh_test::write_host(host("inter.der"), pki_test::fixture("inter.der"));
  kdb("write " + host("good.kdb") + " --keys software --item 0 root " + host("root.der") + " --item 0 inter " +
      host("inter.der"));
  const bytes good = kesh_test::read_host(host("good.kdb"));
  // Second item at 96 + the first item's size.
  const size_t first_item = 56 + ((pki_test::fixture("root.der").size() + 4) & ~size_t(15)) + 32 + 32;
  // With a 500-byte certificate, 504 rounds down to 496, the first item takes 56 + 496 + 32 + 32 =
  // 616 bytes, and the second starts at 712.
  const size_t second = 96 + first_item;
  struct damage {
    const char* what;
    size_t at;       // flipped byte, or the new length when cut
    bool cut;
    unsigned items;  // items that still open
    const char* text;
  } cases[] = {
      {"header block", 20, false, 0, "HMAC block check failed"},
      {"header MAC", 70, false, 0, "HMAC block check failed"},
      {"file cut inside the header", 80, true, 0, ""},
      {"first item header", 96 + 10, false, 0, "secure storage corrupted"},
      {"first item header MAC", 96 + 50, false, 0, "secure storage corrupted"},
      {"first item data", 96 + 70, false, 0, "secstor corrupted"},
      {"second item data", second + 60, false, 0, "secstor corrupted"},
      {"second item data MAC", good.size() - 3, false, 0, "secstor corrupted"},
      {"cut inside the second item's MAC", good.size() - 10, true, 0, ""},
      {"cut inside the second item header", second + 20, true, 0, "failed to read block"},
      // The header's counts are under its MAC: a file that ends at an item boundary lost items.
      {"cut after the header: every item dropped", 96, true, 0, "its header names 2"},
      {"cut after the first item: the last item dropped", second, true, 0, "its header names 2"},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.what);
    bytes bad = good;
    if (d.cut) {
      bad.resize(d.at);
    } else {
      // One changed bit is enough to break a MAC, and the length stays the same, so a size check
      // cannot be what catches it.
      bad[d.at] ^= 0x01;
    }
    put(kStore, bad);
    unsigned items = 99;
    std::string failure;
    kesh_test::clear_log();
    const sim::BoardResult r = boot([&] {
      FileSystemInit();
      try {
        kesh::storage ks(kStore, false);
        items = ks.size();
      } catch (const kesh::error& e) {
        failure = e.what();
        items = 0;
      }
    });
    ASSERT_TRUE(r.returned) << r.detail;
    EXPECT_EQ(items, d.items) << failure << r.console;
    if (*d.text) {
      EXPECT_TRUE(kesh_test::logged(kesh::LOG_ERROR, d.text)) << failure;
    }
    // Rows that touch the 96-byte header are left out of this comparison; from offset 96 on the
    // header is whole, and the file must come back byte for byte.
    if (d.at >= 96) {
      EXPECT_EQ(fetch(kStore), bad);  // a store that was only read is left as it was
    }
  }
}

// Stores root, then tries to add inter round after round, with power lost at the n-th flash
// program or erase and n rising from 1. Flash is not wiped between rounds, so each open also meets
// what earlier cuts left behind.
TEST_F(Keystore, ItemsAppendedBeforeAPowerCutAllOpen) {
  const kesh::certificate root = pki_test::cert("root"), inter = pki_test::cert("inter");
  ASSERT_TRUE(boot([&] {
    FileSystemInit();
    kesh::storage ks(kStore, false);
    ks.add("root", root);
  }).returned);
  bool cut = false;
  // A round either breaks out or sets cut, so from the second round on n < 400 is the bound, which
  // allows at most 399 cuts.
  for (unsigned n = 1; !cut || n < 400; ++n) {
    const sim::BoardResult r = boot(
        [&] {
          FileSystemInit();
          kesh::storage ks(kStore, false);
          ks.add("inter", inter);
        },
        [&](sim::qspi::Board& board) { board.chip(0)->faults().powerCutAt = n; });
    // A boot that returns finished its add before reaching operation n, so there is nothing left
    // to cut.
    if (r.returned) break;
    cut = true;
    // The store opens whole: with the old item, and with the new one when it was on flash.
    kesh_test::clear_log();
    ASSERT_TRUE(boot([&] {
      FileSystemInit();
      kesh::storage ks(kStore, false);
      EXPECT_GE(ks.find("root", kesh::ST_CERTIFICATE), 0) << "power cut at program or erase " << n;
      EXPECT_TRUE(ks.size() == 1 || ks.find("inter", kesh::ST_CERTIFICATE) == 1) << "power cut at " << n;
    }).returned);
    // Contents alone do not settle it: the open must also have logged no init warning. The log was
    // emptied before this boot, so a line from the boot that was cut cannot count.
    ASSERT_FALSE(kesh_test::logged(kesh::LOG_WARNING, "Keystore init error")) << "power cut at " << n;
  }
  EXPECT_TRUE(cut);
}

// Of the key pairs derived to open a file only the one it was opened with stays, and only while open.
TEST_F(Keystore, OnlyTheKeysInUseStay) {
  const sim::BoardResult r = boot([&] {
    FileSystemInit();
    for (int round = 0; round < 2; ++round) {  // a new file, then the same file read back
      kesh::sec_file f(kStore, false);
      const kesh::sec_file_context& c = f.context();
      EXPECT_EQ(c.key.size(), 32u) << round;
      EXPECT_EQ(c.hmac_key.size(), 32u) << round;
      for (const auto* unused : {&c.sw_key, &c.sw_hmac_key, &c.hw_key, &c.hw_hmac_key})
        EXPECT_TRUE(unused->empty()) << round;
    }
  });
  ASSERT_TRUE(r.returned) << r.detail;
}

// "null" takes the place of a path and FileSystemInit is not called here, so the one certificate
// cannot have come from a file.
TEST_F(Keystore, NullModeTrustsOnlyTheBuiltInRoot) {
  const sim::BoardResult r = boot([&] {
    kesh::storage ks("null", false);
    ASSERT_EQ(ks.size(), 1u);
    EXPECT_EQ(ks.item_name(0), "root-ca");
    const auto roots = ks.roots();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_TRUE(ks.is_trusted_root(roots[0]->fp()));
    EXPECT_EQ(ks.find("root-ca", kesh::ST_CERTIFICATE), 0);
    EXPECT_EQ(ks.find("root-ca", kesh::ST_PRIVATE_KEY), -1);
  });
  ASSERT_TRUE(r.returned) << r.detail;
}

TEST_F(Keystore, LookupsChainsSymmetricKeysAndRestore) {
  const sim::BoardResult r = boot([&] {
    FileSystemInit();
    kesh::storage ks(kStore, false);
    ks.add("root", pki_test::cert("root"));
    ks.add("inter", pki_test::cert("inter"));
    ks.add("signer", pki_test::cert("signer"));
    ks.add("again", pki_test::cert("root"));  // already there: nothing added
    EXPECT_EQ(ks.size(), 3u);
    EXPECT_THROW(ks.add("root", pki_test::cert("other_root")), kesh::error);

    const kesh::certificate signer = pki_test::cert("signer");
    EXPECT_EQ(ks.cert_chain(signer, true).size(), 2u);
    EXPECT_EQ(ks.cert_chain(signer, false).size(), 3u);
    // signer is a fresh copy and not the stored object, so the lookup has to go by content and not
    // by address.
    EXPECT_EQ(ks.name(&signer), "signer");

    // Asking twice gives the same key, and the size is still 3 further down, so the generated key
    // does not count as an item.
    const auto a = ks.get_symkey("generate");
    const auto b = ks.get_symkey("generate");
    EXPECT_EQ(bytes(a.begin(), a.end()), bytes(b.begin(), b.end()));
    EXPECT_EQ(ks.get_symkey(nullptr).size(), 32u);
    EXPECT_THROW(ks.get_symkey("missing:0"), kesh::error);
    std::string name;
    EXPECT_EQ(kesh::parse_symkeyname("img:1", name), 1);
    EXPECT_EQ(name, "img");
    EXPECT_EQ(kesh::parse_symkeyname("img", name), 0);
    // Not a number, nothing at all, and a figure above the 64-bit maximum of 18446744073709551615:
    // these must be refused, or a wrong index would pick another key.
    for (const char* id : {"img:x", "img:", "img:99999999999999999999"}) EXPECT_THROW(kesh::parse_symkeyname(id, name), kesh::error) << id;

    EXPECT_FALSE(ks.restore());  // no backup yet
    EXPECT_EQ(ks.size(), 3u);
    EXPECT_EQ(ks.backup_filename(), "/flash1/swkeys.kdb.backup");
  });
  ASSERT_TRUE(r.returned) << r.detail;
  EXPECT_TRUE(kesh_test::logged(kesh::LOG_DEBUG, "There is no backup '/flash1/swkeys.kdb.backup'"));

  // A backup at least as large restores a keystore that lost items.
  const bytes full = fetch(kStore);
  put("/flash1/swkeys.kdb.backup", full);
  ASSERT_TRUE(boot([&] {
    FileSystemInit();
    // Cut to the 96-byte header, which still names three items, so the open throws as in the
    // damage test's matching row. The directory is there already, hence no mkdir_for_path.
    kesh::writefile(kStore, bytes(full.begin(), full.begin() + 96));
    EXPECT_THROW(kesh::storage(kStore, false), kesh::error);
    // The stand-in for the refused file keeps its name, so its backup is found.
    kesh::storage ks(kStore, false, kesh::stand_in);
    EXPECT_EQ(ks.size(), 1u);  // the built-in root alone
    EXPECT_EQ(ks.backup_filename(), "/flash1/swkeys.kdb.backup");
    EXPECT_TRUE(ks.restore());
    EXPECT_EQ(ks.size(), 3u);
    EXPECT_GE(ks.find("signer", kesh::ST_CERTIFICATE), 0);
  }).returned);
}

TEST(SecurityModule, RoundTripsAndRefusesOtherBuffers) {
  kesh::secmod empty;
  const auto bin = empty.as_bin();
  const kesh::secmod back(bin.data(), unsigned(bin.size()));
  for (const std::string& f : back.fields) EXPECT_EQ(f, "");
  EXPECT_EQ(empty.as_string().rfind("secmod:", 0), 0u);

  kesh::secmod full;
  // The explicit length 3 keeps the NUL inside the second field; without it the string would end
  // at "b". The 300-character field goes past what a one-byte length could hold.
  full.fields = {"a", std::string("b\0c", 3), "", "d", "e", std::string(300, 'f')};
  const auto full_bin = full.as_bin();
  EXPECT_EQ(kesh::secmod(full_bin.data(), unsigned(full_bin.size())).fields, full.fields);

  const bytes garbage = kesh_test::random_bytes(40, 3);
  EXPECT_THROW(kesh::secmod(garbage.data(), unsigned(garbage.size())), kesh::error);
  // A policy record is a valid FlatBuffer, but not a security module.
  const bytes other = pki_test::fixture("trust_root.pol");
  EXPECT_THROW(kesh::secmod(other.data(), unsigned(other.size())), kesh::error);
}

}  // namespace

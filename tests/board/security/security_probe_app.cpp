// An application for the security start-up's board tests: it brings up the I2C bus and the
// volumes, runs the security library's start-up in the role the board directory's "probe" file
// names, and reports what it chose. Lines of the "probe" file:
//   type=0|1|2          the role (firmware, boot loader, labelling)
//   premaster=1         compute the premaster key first, as the boot loader before this program did
//   file=PATH=TEXT      write a file on the card's volumes first (a marker, say)
//   label=1             after the start-up, write the device certificate and a factory root into
//                       the system keystore
//   trust=HOSTFILE      after the start-up, trust this DER certificate as a root in the system
//                       keystore (the signer of boot sets and boot servers)
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bsp_console.h"
#include "bsp_os.h"
#include "cal/fs/CalFile.h"
#include "cal/fs/CalVolumes.h"
#include "cal/i2c/I2CBusImpl.h"
#include "cal/kernel/CalKernel.h"
#include "kesh/certificate.h"
#include "kesh/error.h"
#include "kesh/pkey.h"
#include "kesh/srequest.h"
#include "kesh/storage.h"
#include "kesh/system.h"
#include "kesh/util.h"
#include "sim/board.h"

namespace {

void say(const std::string& text) {
  const std::string line = text + "\r\n";
  BSP_ConsoleWrite(line.data(), line.size());
}

void startup() {
  kesh::set_logger(
      nullptr, [](std::shared_ptr<void>, kesh::log_msg_type, const char* line) { say(std::string("kesh: ") + line); },
      kesh::LOG_DEBUG);
  cal::CalCreateI2CBus();
  FileSystemInit();
  unsigned type = 1;
  bool premaster = false, label = false;
  std::string trusted;
  std::ifstream in(sim::board_dir() / "probe");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("type=", 0) == 0) type = unsigned(std::stoul(line.substr(5)));
    if (line == "premaster=1") premaster = true;
    if (line == "label=1") label = true;
    if (line.rfind("trust=", 0) == 0) trusted = line.substr(6);
    if (line.rfind("file=", 0) == 0) {
      const std::string rest = line.substr(5);
      const size_t eq = rest.find('=');
      kesh::mkdir_for_path(rest.substr(0, eq).c_str());
      kesh::writefile(rest.substr(0, eq).c_str(), rest.data() + eq + 1, unsigned(rest.size() - eq - 1));
    }
  }
  try {
    if (premaster) kesh::compute_premaster_key();
    bool hw = false;
    kesh::init_system(kesh::system_type_t(type), hw);
    if (label) {
      std::unique_ptr<kesh::pkey> key(kesh::pkey::generate(false));
      kesh::srequest request("CN=" + kesh::device_cert_name(), key.get());
      const kesh::certificate cert = key->self_sign(request, -1, kesh::certificate::ENDPOINT);
      kesh::syskeystore().add(kesh::device_cert_name(), cert);
      // Where the next item starts: the tests cut the file at its item boundaries.
      kesh::close_syskeystore();
      say("probe: keystore bytes " + std::to_string(kesh::readfile(kesh::syskeystore_path().c_str()).size()));
      kesh::init_syskeystore(false);
      // A factory root beside it, so that the enforced mode has a root to trust in this keystore.
      std::unique_ptr<kesh::pkey> root_key(kesh::pkey::generate(false));
      kesh::srequest root_request("CN=Factory Root", root_key.get());
      kesh::syskeystore().add("factory-root", root_key->self_sign(root_request, -1, kesh::certificate::CA));
      say("probe: labelled " + kesh::device_cert_name());
    }
    if (!trusted.empty()) {
      std::ifstream file(trusted, std::ios::binary);
      const std::vector<unsigned char> der((std::istreambuf_iterator<char>(file)), {});
      kesh::syskeystore().add("signing-root", kesh::certificate(der.data(), unsigned(der.size())));
      say("probe: trusts " + trusted);
    }
    kesh::storage& ks = kesh::syskeystore();
    say(std::string("probe: mode=") + kesh::security_mode_name(kesh::security_mode()) + " hw=" + (hw ? "1" : "0") +
        " keystore=" + kesh::syskeystore_path() + " null=" + (ks.is_null() ? "1" : "0") + " id=" + kesh::system_id() +
        " items=" + std::to_string(ks.size()) +
        " device_cert=" + (ks.find(kesh::device_cert_name(), kesh::ST_CERTIFICATE) >= 0 ? "1" : "0"));
    kesh::close_syskeystore();
  } catch (const std::exception& e) {
    say(std::string("probe: error ") + e.what());
  }
}

}  // namespace

const char* quarn_app_help() {
  return "this program runs the security start-up in the role the board directory's \"probe\" file names,\n"
         "one line each:\n"
         "  type=0|1|2         the role: firmware, boot loader, labelling\n"
         "  premaster=1        compute the premaster key first, as the boot loader before this program did\n"
         "  file=PATH=TEXT     write a file on the card's volumes first (a marker, say)\n"
         "  label=1            afterwards, write the device certificate and a factory root into the system\n"
         "                     keystore (with efuse=burnt in soc: the card then boots in hardware mode)\n"
         "  trust=HOSTFILE     afterwards, trust this DER certificate as a root in the system keystore\n";
}

int quarn_app_main() {
  calStartupHook = startup;
  BSP_OS_Start(calRunStartupHook);
  return 0;
}

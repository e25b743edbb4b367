// The library's process-wide state: system id, system keystore, device security context; and the
// setting of the state the concerns read (security mode, system keystore open), with what a change drops.
#include <memory>

#include "core/library_state.h"
#include "kesh/error.h"
#include "kesh/security_context.h"
#include "kesh/storage.h"
#include "kesh/system.h"

namespace kesh {
namespace {

struct state {
  std::string system_id;
  std::string device_cert_name;
  std::string keystore_path;
  std::unique_ptr<storage> keystore;
  std::unique_ptr<security_context> device_sc;
};

state& s() {
  static state* one = new state;  // lives for the program: its keystore outlives static destruction
  return *one;
}

}  // namespace

void set_security_mode(security_mode_t m) {
  KESH_LOG(LOG_DEBUG, "%s: %s", "set_security_mode", security_mode_name(m));
  const security_mode_t was = security_mode();
  if (m == was) return;
  KESH_LOG(LOG_WARNING, m > was ? "Upgrading security mode to %s from current %s"
                                : "Downgrading security mode to %s from current %s",
           security_mode_name(m), security_mode_name(was));
  s().keystore_path.clear();
  if (was == SECMODE_ENFORCED) {
    KESH_LOG(LOG_DEBUG, "Clear master secret from memory");
    erase_master_key();
  }
  store_security_mode(m);
}

const std::string& system_id() { return s().system_id; }
const std::string& device_cert_name() { return s().device_cert_name; }

void set_system_id(const char* id) {
  s().system_id = id ? id : "";
  // Id "0042" gives "drive-0042"; a null id gives the bare "drive-".
  s().device_cert_name = "drive-" + s().system_id;
}

const std::string& syskeystore_path() {
  if (s().keystore_path.empty())
    s().keystore_path =
        security_mode() == SECMODE_SOFTWARE ? "/flash0/keystore/swkeys.kdb" : "/flash0/keystore/hwkeys.kdb";
  return s().keystore_path;
}

// The reference ends with the store: close_syskeystore and init_syskeystore both destroy it.
storage& syskeystore() {
  if (!s().keystore) KESH_FAIL("Cannot use syskeystore yet!");
  return *s().keystore;
}

void close_syskeystore() {
  s().keystore.reset();
  store_syskeystore_ready(false);
}

void init_syskeystore(bool read_only) {
  const std::string path = syskeystore_path();
  KESH_LOG(LOG_DEBUG, "Init syskeystore in '%s'", path.c_str());
  // The old keystore lets go of its file before a new one opens it.
  close_syskeystore();
  try {
    s().keystore = std::make_unique<storage>(path.c_str(), read_only);
  } catch (const std::exception& e) {
    // The recovery loader must stay recoverable: it goes on trusting only the built-in root.
    KESH_LOG(LOG_ERROR, "System keystore '%s' cannot be opened (%s), using the null keystore", path.c_str(), e.what());
    s().keystore = std::make_unique<storage>(path.c_str(), read_only, stand_in);
  }
  KESH_LOG(LOG_DEBUG, "Syskeystore initialized");
  store_syskeystore_ready(true);
  if (security_mode() == SECMODE_ENFORCED && s().keystore->roots().empty()) {
    KESH_LOG(LOG_WARNING, "Empty keystore in secure mode, switch to default trust");
    s().keystore->set_null(true);
  }
}

security_context& device_sc() {
  if (!s().device_sc) s().device_sc = std::make_unique<security_context>();
  return *s().device_sc;
}

void init_device_sc(storage& ks) {
  KESH_LOG(LOG_DEBUG, "init_device_sc");
  const int i = ks.find(device_cert_name(), ST_CERTIFICATE);
  KESH_LOG(LOG_DEBUG, "Certificate '%s' is at %d", device_cert_name().c_str(), i);
  // Returns before device_sc() is called, so an unlabeled drive does not get a context made here.
  if (i == -1) {
    KESH_LOG(LOG_DEBUG, "Drive has not been labeled, no SC");
    return;
  }
  KESH_LOG(LOG_DEBUG, "Load trusted");
  const certificate cert = ks.get<certificate>(unsigned(i));
  device_sc().load_trusted(ks, cert);
}

}  // namespace kesh

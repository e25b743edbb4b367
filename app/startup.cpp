// Until the start-up sequence is built: bring up what the platform layer has on this board,
// report it, and return (the boot then stops with nothing left to run).
#include "startup.h"

#include <cstdint>
#include <string>

#include "bsp_console.h"
#include "cal/fs/CalFile.h"
#include "cal/fs/CalVolumes.h"
#include "cal/i2c/I2CBusImpl.h"
#include "cal/storage/EepromValues.h"

namespace quarn {

namespace {
void say(const std::string& line) {
  const std::string text = line + "\r\n";
  BSP_ConsoleWrite(text.data(), text.size());
}
}  // namespace

void startup() {
  say("card: no application is linked; the placeholder start-up brings up the platform layer");
  cal::CalCreateI2CBus();
  uint16_t linkSpeed = 0;
  char mac[18] = {};
  uint8_t nodeUid[12] = {};
  if (cal::CalReadEepromIdentity(linkSpeed, mac, nodeUid)) {
    say(std::string("card: identity: MAC ") + mac + ", link speed " + std::to_string(linkSpeed));
  }
  FileSystemInit();
  for (const char* volume : {"/flash0", "/flash1", "/tmp"}) {
    say(std::string("card: volume ") + volume + (CalIsDir(volume) == 0 ? " mounted" : " not mounted"));
  }
}

}  // namespace quarn

/*
 * Opens the control EEPROM, checks its content, copies three identity values to the caller and
 * closes it again. The global storage lives just for this call: an earlier one is deleted first,
 * and the pointer is null on return. A value that is not found leaves the caller's variable
 * unchanged and does not alter the result, which tells only whether the content was valid.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "cal/storage/EepromStorage.h"
#include "cal/storage/EepromValues.h"

namespace cal {

bool CalReadEepromIdentity(uint16_t& hsBusDownLinkSpeed, char (&mac0)[18], uint8_t (&nodeUid)[12]) {
  bool valid = false;
  try {
    delete calEepromStorage;
    // The constructor below may throw; without the null the delete at the end would free the old
    // storage twice.
    calEepromStorage = nullptr;
    calEepromStorage = new EepromStorage(0x50, 0x4000, kControlEepromName);
    calEepromStorage->initPartitions(false);
    valid = eepromContentValid(*calEepromStorage);
  } catch (const std::exception&) {
    // An unusable bus or device is invalid content: the card goes on with its defaults.
    valid = false;
  }
  if (!valid) {
    std::puts("CAL: ERROR - Invalid eeprom content. Please update your eeprom content.");
  } else {
    uint16_t speed = 0;
    if (CalEepromGetValueById(kValueIdHsBusDownLinkSpeed, &speed, sizeof speed)) {
      hsBusDownLinkSpeed = speed;
      std::printf("CAL: HsBusDownLinkSpeed = %u\n", unsigned(speed));
    } else {
      std::puts("CAL: ERROR - HsBusDownLinkSpeed not found on eeprom. Please update your eeprom.");
    }
    // One zeroed byte more than mac0 keeps the text terminated for printf.
    char mac[sizeof mac0 + 1] = {};
    if (CalEepromGetValueById(kValueIdMac0, mac, sizeof mac0)) {
      std::memcpy(mac0, mac, sizeof mac0);
      std::printf("CAL: Mac0 = %s\n", mac);
    } else {
      std::puts("CAL: ERROR - Mac not found on eeprom. Please update your eeprom.");
    }
    uint8_t uid[12];
    if (CalEepromGetValueById(kValueIdNodeUid, uid, sizeof uid)) {
      std::memcpy(nodeUid, uid, sizeof uid);
      std::printf("CAL: Eeprom NodeUID = ");
      for (uint8_t b : uid) std::printf("%02x", b);
      std::printf("\n");
    } else {
      std::puts("CAL: ERROR - NodeUID not found on eeprom. Please update your eeprom.");
    }
  }
  delete calEepromStorage;
  calEepromStorage = nullptr;
  return valid;
}

}  // namespace cal

/*
 * Runs polled transfers on the I2C controller and frees the bus when it stays busy. A transfer
 * waits for an idle bus before and after the driver call; a stuck one goes through
 * waitUntilBusReady to i2cRecovery, which clocks SCL by GPIO. Callers hold the bus lock around
 * transfers, while recovery and wake-up take it themselves, which nests because the mutex is
 * recursive.
 */
#include "cal/i2c/I2CBusImpl.h"

#include <cstdio>
#include <stdexcept>

#include "bsp_sleep.h"
#include "cal/i2c/I2CPins.h"
#include "cal/kernel/SlcrAccess.h"
#include "xil_io.h"

namespace cal {

namespace {

constexpr u32 kSlcrI2cResetCtrl = 0xF8000224;
constexpr unsigned kBusPolls = 1000001;
constexpr int kRecoveryAttempts = 10;
constexpr u32 kWakeRateHz = 100000;

std::string hex(unsigned short address) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", unsigned(address));
  return text;
}

// Read-modify-write, so the other bits of the shared reset register keep their state.
void holdInReset(int deviceId, bool on) {
  const u32 bit = 1U << deviceId;
  const u32 now = Xil_In32(kSlcrI2cResetCtrl);
  kernel::slcrWrite(kSlcrI2cResetCtrl, on ? now | bit : now & ~bit);
}

}  // namespace

I2CBusImpl::I2CBusImpl() : controller(new XIicPs{}) {
  XIicPs_Config* config = XIicPs_LookupConfig(XPAR_XIICPS_0_DEVICE_ID);
  if (!config || XIicPs_CfgInitialize(controller, config, config->BaseAddress) != XST_SUCCESS ||
      XIicPs_SelfTest(controller) != XST_SUCCESS || XIicPs_SetSClk(controller, 400000) != XST_SUCCESS)
    return;
  // The rate the driver really reached, which can differ from the 400000 asked for; recovery and
  // wake-up restore this one.
  clockRate = XIicPs_GetSClk(controller);
  // Comes before the wait below, because waitUntilBusReady tries a recovery only when
  // recoveryEnabled is set.
  recoveryEnabled = initRecoveryPinsI2C_0();
  if (waitUntilBusReady() != 2 && initialised()) ready = true;
}

I2CBusImpl::~I2CBusImpl() {
  ready = false;
  delete controller;
}

bool I2CBusImpl::busIdle(unsigned polls) {
  for (unsigned i = 0; i < polls; ++i)
    if (!XIicPs_BusIsBusy(controller)) return true;
  return false;
}

int I2CBusImpl::waitUntilBusReady() {
  if (busIdle(kBusPolls)) return 0;
  if (!recoveryEnabled) return 2;
  printError("I2C bus stuck, trying to recover");
  for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
    if (i2cRecovery() && !XIicPs_BusIsBusy(controller)) return 1;
    // Ten failed attempts thus pause for one second in all before the result is 2.
    BSP_USleep(100000);
  }
  printError("I2C bus still stuck, unable to recover");
  return 2;
}

bool I2CBusImpl::transfer(I2CTransferType type, unsigned short address, void* data, unsigned len) {
  const char* direction = type == I2C_TRANSFER_WRITE ? "write" : "read";
  int w = waitUntilBusReady();
  if (w != 0) {
    printError(std::string("I2C bus was stuck before ") + direction + " transfer to address 0x" + hex(address) +
               ", recovery " + (w == 1 ? "successful" : "failed"));
    if (w == 2) throw std::runtime_error("I2C bus stuck");
  }
  const s32 s = type == I2C_TRANSFER_WRITE
                    ? XIicPs_MasterSendPolled(controller, static_cast<const u8*>(data), s32(len), address)
                    : XIicPs_MasterRecvPolled(controller, static_cast<u8*>(data), s32(len), address);
  w = waitUntilBusReady();
  // Past this point the bus was stuck, so the transfer counts as failed even when the driver
  // reported success.
  if (w == 0) return s == XST_SUCCESS;
  printError(std::string("I2C bus was stuck after ") + direction + " transfer to address 0x" + hex(address) +
             " (err = " + std::to_string(s) + "), recovery " + (w == 1 ? "successful" : "failed"));
  if (w == 2) throw std::runtime_error("I2C bus stuck");
  return false;
}

bool I2CBusImpl::write(unsigned short address, const void* data, unsigned len) {
  return transfer(I2C_TRANSFER_WRITE, address, const_cast<void*>(data), len);
}

bool I2CBusImpl::read(unsigned short address, void* data, unsigned len) {
  return transfer(I2C_TRANSFER_READ, address, data, len);
}

bool I2CBusImpl::i2cRecovery() {
  I2CBusLock lock(*this);
  const std::string p = "I2C" + std::to_string(deviceId) + ": ";
  if (deviceId == 1) {
    printError(p + "Recovery initialization failed");
    return false;
  }
  if (deviceId != 0) {
    printError(p + "Recovery not supported");
    return false;
  }
  // The controller stays in reset for as long as GPIO drives the lines.
  holdInReset(deviceId, true);
  setRecoveryModeI2C_0(1);
  int level = 0;
  int n = 1;
  bool result = false;
  bool allPulses = false;
  // SCL toggles every 5 us, and SDA is sampled while SCL is high. The first pass only raises SCL,
  // so an SDA that is already free ends the loop with n = 2; freed by one full pulse, it ends with
  // n = 4. At n = 19 SCL has gone low nine times and is still low.
  for (;;) {
    level = 1 - level;
    setSclI2C_0(level);
    BSP_USleep(5);
    ++n;
    if (n == 19) {
      allPulses = true;
      break;
    }
    if (level == 0) continue;
    if (getSdaI2C_0()) {
      result = true;
      break;
    }
    if (!getSclI2C_0()) {
      printError(p + "SCL is stuck low");
      result = false;
      break;
    }
  }
  setRecoveryModeI2C_0(0);
  // Handing the lines back raises SCL a last time; a slave that still holds SDA after all nine
  // pulses was not freed.
  if (allPulses) result = getSdaI2C_0() != 0;
  if (n != 2) printError(p + "Recovery in " + std::to_string(n) + " cycles");
  holdInReset(deviceId, false);
  // The reset also cleared the controller's settings, so the clock rate has to be set again.
  if (initialised()) {
    XIicPs_Reset(controller);
    XIicPs_SetSClk(controller, clockRate);
  }
  return result;
}

bool I2CBusImpl::wakeCryptoChip(unsigned short /*address*/) {
  if (!initialised()) return false;
  I2CBusLock lock(*this);
  const bool slowDown = clockRate > kWakeRateHz;
  if (slowDown) {
    XIicPs_Abort(controller);
    if (XIicPs_SetSClk(controller, kWakeRateHz) != XST_SUCCESS) return false;
    busIdle(kBusPolls);
  }
  // Address 0 at 100 kHz holds SDA low long enough for the chip's wake condition.
  XIicPs_DisableSlaveMonitor(controller);
  // Eight zero address bits of 10 us each keep SDA low for about 80 us, against 20 us at 400 kHz.
  // The result is dropped, so a missing acknowledge does not fail the wake-up.
  XIicPs_MasterSendPolled(controller, nullptr, 0, 0);
  busIdle(kBusPolls);
  if (slowDown) {
    XIicPs_Config* config = XIicPs_LookupConfig(u16(deviceId));
    if (!config || XIicPs_CfgInitialize(controller, config, config->BaseAddress) != XST_SUCCESS ||
        XIicPs_SetSClk(controller, clockRate) != XST_SUCCESS)
      return false;
  }
  // The lock is still held here, which keeps other lock holders off the bus while the chip wakes.
  threadSleep(3);
  return true;
}

I2CBus* CalCreateI2CBus() {
  auto bus = std::make_unique<I2CBusImpl>();
  // The table keeps ownership; the returned pointer may belong to a bus that is not ready.
  I2CBus* raw = bus.get();
  CalSetI2CBus(std::move(bus));
  return raw;
}

}  // namespace cal

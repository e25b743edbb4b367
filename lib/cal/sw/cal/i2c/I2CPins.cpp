/*
 * Lets software drive and sense SCL and SDA of bus 0 through GPIO pins. One more output,
 * kOwnLines, selects whether these pins or the controller hold the lines. initRecoveryPinsI2C_0
 * must succeed first, since the other functions use the driver instance it sets up.
 */
#include "cal/i2c/I2CPins.h"

#include <initializer_list>

#include "xgpiops.h"

namespace {

constexpr u32 kSclIn = 78, kSdaIn = 79, kOwnLines = 82, kSclOut = 83, kSdaOut = 84;

XGpioPs gpio;

}  // namespace

bool initRecoveryPinsI2C_0() {
  XGpioPs_Config* config = XGpioPs_LookupConfig(XPAR_XGPIOPS_0_DEVICE_ID);
  if (!config || XGpioPs_CfgInitialize(&gpio, config, config->BaseAddr) != XST_SUCCESS) return false;
  XGpioPs_WritePin(&gpio, kSdaOut, 1);
  XGpioPs_WritePin(&gpio, kSclOut, 1);
  for (u32 pin : {kSdaOut, kSclOut}) {
    XGpioPs_SetDirectionPin(&gpio, pin, XGPIOPS_DIR_OUTPUT);
    XGpioPs_SetOutputEnablePin(&gpio, pin, 1);
  }
  for (u32 pin : {kSdaIn, kSclIn}) XGpioPs_SetDirectionPin(&gpio, pin, XGPIOPS_DIR_INPUT);
  XGpioPs_WritePin(&gpio, kOwnLines, 0);
  XGpioPs_SetDirectionPin(&gpio, kOwnLines, XGPIOPS_DIR_OUTPUT);
  XGpioPs_SetOutputEnablePin(&gpio, kOwnLines, 1);
  return true;
}

void setRecoveryModeI2C_0(int on) {
  // Both outputs go high before the lines change hands, in either direction, so the switch itself
  // pulls neither low.
  XGpioPs_WritePin(&gpio, kSdaOut, 1);
  XGpioPs_WritePin(&gpio, kSclOut, 1);
  XGpioPs_WritePin(&gpio, kOwnLines, on ? 1 : 0);
}

void setSclI2C_0(int level) { XGpioPs_WritePin(&gpio, kSclOut, level ? 1 : 0); }

int getSdaI2C_0() { return XGpioPs_ReadPin(&gpio, kSdaIn) ? 1 : 0; }

int getSclI2C_0() { return XGpioPs_ReadPin(&gpio, kSclIn) ? 1 : 0; }

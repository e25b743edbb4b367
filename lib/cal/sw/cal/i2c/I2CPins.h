// The GPIO pins through which the logic hands I2C bus 0 to software for its recovery.
#pragma once

// Sets up the GPIO driver and the pins (lines released, controller on the bus); false when the
// GPIO driver cannot be set up.
bool initRecoveryPinsI2C_0();

void setRecoveryModeI2C_0(int on);
void setSclI2C_0(int level);
int getSdaI2C_0();
int getSclI2C_0();

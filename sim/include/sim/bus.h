// The simulated board's register bus: device models claim address ranges; the board support's
// register accessors (Xil_In32/Xil_Out32 and friends) dispatch here by physical address.
#pragma once

#include <cstdint>

namespace sim {

// A register-level device model. Offsets are relative to the base the model was attached at;
// width is the access size in bytes (1, 2 or 4).
class Device {
 public:
  virtual ~Device() = default;
  virtual uint32_t read(uint32_t offset, unsigned width) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned width) = 0;
};

// A model that claims one fixed window of the bus while attached; attach and detach may be
// called again (no effect), and the window is given back at destruction.
class MappedDevice : public Device {
 public:
  MappedDevice(uint32_t base, uint32_t size) : base_(base), size_(size) {}
  ~MappedDevice() override;
  MappedDevice(const MappedDevice&) = delete;
  MappedDevice& operator=(const MappedDevice&) = delete;

  void attach();
  void detach();
  bool attached() const { return attached_; }
  uint32_t base() const { return base_; }

 protected:
  // Runs after the window was claimed (a model that reads its board settings then).
  virtual void onAttach() {}

 private:
  uint32_t base_;
  uint32_t size_;
  bool attached_ = false;
};

class Bus {
 public:
  static Bus& instance();

  // Claims [base, base + size) for the device; overlapping claims are refused (throws).
  void attach(uint32_t base, uint32_t size, Device& device);
  void detach(Device& device);

  // An access that no device claims is reported loudly (a test failure), never ignored.
  uint32_t read(uint32_t address, unsigned width);
  void write(uint32_t address, uint32_t value, unsigned width);
};

}  // namespace sim

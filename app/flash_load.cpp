// The boot set's load from flash (with the programmable logic) and the hand-off to its entry.
#include "flash_load.h"

#include "bsp_cpu.h"
#include "console.h"
#include "fabric.h"
#include "kesh/error.h"
#include "kesh/flash_boot.h"
#include "xil_cache.h"
#include "xil_exception.h"

bool loadImagesFromFlash(kesh::storage& keystore, unsigned long*& entry, std::function<void(unsigned int)> progress) {
  logWithPrefix(quarn::kPrefix, "Trying to boot from flash");
  try {
    void* at = nullptr;
    const bool ok = kesh::load_manifest(
        keystore, quarn::kManifestPath, &at, [](uint32_t* words, uint32_t count) { return FabricInit(words, count); },
        progress);
    entry = static_cast<unsigned long*>(at);
    return ok;
  } catch (const std::exception& e) {
    // Whatever the flash's content makes the load throw (a bitstream buffer of the manifest's
    // size, say) is a failed load, not a restart that every boot would repeat.
    logWithPrefix(quarn::kPrefix, "Exception occured in kesh::load_manifest\n\t(%s)", e.what());
    return false;
  }
}

void handoff(unsigned long* entry) {
  logWithPrefix(quarn::kPrefix, "handoff to 0x%08lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(entry)));
  for (const kesh::loaded_image& image : kesh::loaded_images())
    BSP_LoadedImage(static_cast<uint32_t>(image.address), image.size);
  Xil_ExceptionDisable();  // IRQ and FIQ
  Xil_DCacheFlush();       // level 1 by set and way, then the level-2 controller and its sync
  Xil_ICacheInvalidate();
  BSP_Jump(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry)));
}

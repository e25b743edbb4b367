// Kernel objects of a boot that ended stay allocated: the simulated board has no power switch.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:semaphoreCreate\nleak:mutexCreate\nleak:threadCreateExt\n";
}

// What the TCP/IP kit needs from the program: tasks, semaphores, mutexes, time in 10 ms ticks, one
// periodic timer, a parameter store, logging and assertions. They live in their own namespace so
// that another kit's port with the same function names links into the same program.
#pragma once

#include <cstdint>
#include <string>

#include "xnet/xnet.h"

namespace xnet_port {

using TaskHandle = void *;
using SemHandle = void *;
using MutHandle = void *;
struct TimerWrapper;

// Waits of semPend and mutPend: -1 without limit, 0 a poll, else ticks.
constexpr long kWaitForever = -1;

unsigned kernelInit();
unsigned getOsTicksPerSecond();
uint64_t getOsTickCount();
uint64_t getOsTickCount2();

TaskHandle taskCreate(const char *name, unsigned stackSize, int priority, void (*entry)(void *), void *arg,
                      int mode);
int taskDelete(TaskHandle *task);
int taskSleep(long ticks);
void taskWake(TaskHandle task);
TaskHandle taskGetCurrent();
long taskPreSleep(long ticks);
void memFree(void **block);

SemHandle semCreate(const char *name, int count, int mode);
void semDelete(SemHandle *sem);
void semPost(SemHandle sem);
int semPend(SemHandle sem, long wait);
MutHandle mutCreate(const char *name);
void mutDelete(MutHandle *mutex);
void mutPost(MutHandle mutex);
int mutPend(MutHandle mutex, long wait, int unused);

TimerWrapper *tmrCreate(const char *name);
int tmrStart(long periodTicks, void (*callback)(void *), void *arg, TimerWrapper *timer);
void tmrDelete(TimerWrapper **timer);

// Parameter types of the store.
constexpr int kNvText = 3;
constexpr int kNvAddress4 = 4;
constexpr int kNvAddress6 = 7;
int NvWrite(const char *name, const void *value, int type);
int NvRead(const char *name, void *out, int type);
int NvReadString(const char *name, char *buffer, unsigned length);
int NvResult(int result);

void splitFQDN(const char *text, unsigned length, std::string &host, std::string &domain);
int strcasecmp_tcpip(const char *a, const char *b);

using LogSeverity = int;
void WriteLog(LogSeverity severity, const std::string &text);
void WriteLog(LogSeverity severity, const char *text);
void AssertError(int line, const char *file);

// The data blocks of the kit's network buffers (the program's buffer pools).
// Attaches a block of at least size bytes to buf (a new one when handle is null, else the block of
// handle); the data area's address, or null when none is free.
uint8_t *bufHelperAttach(uint32_t size, xnet_netbuf *buf, void *handle);
// Gives buf's block back to its pool and clears the buffer's data area and handle.
void bufHelperRelease(xnet_netbuf *buf);

}  // namespace xnet_port

// Task-local storage for a program without the runtime glue: plain slots, no per-task context.
// The glue's own definitions replace these when it is linked in.
#include "os.h"
#include "os_priv.h"

#define OS_WEAK __attribute__((weak))

OS_WEAK void OS_TLS_Init(OS_ERR* p_err) { *p_err = OS_ERR_NONE; }
OS_WEAK void OS_TLS_TaskCreate(OS_TCB*) {}
OS_WEAK void OS_TLS_TaskDel(OS_TCB*) {}
OS_WEAK void OS_TLS_TaskSw(void) {}

OS_WEAK OS_TLS_ID OS_TLS_GetID(OS_ERR* p_err) {
  if (OS_TLS_NextAvailID >= OS_CFG_TLS_TBL_SIZE) {
    *p_err = OS_ERR_TLS_NO_MORE_AVAIL;
    return OS_CFG_TLS_TBL_SIZE;
  }
  *p_err = OS_ERR_NONE;
  return OS_TLS_NextAvailID++;
}

OS_WEAK OS_TLS OS_TLS_GetValue(OS_TCB* p_tcb, OS_TLS_ID id, OS_ERR* p_err) {
  if (id >= OS_TLS_NextAvailID) {
    *p_err = OS_ERR_TLS_ID_INVALID;
    return nullptr;
  }
  if (!p_tcb) p_tcb = OSTCBCurPtr;
  if (!p_tcb) {
    *p_err = OS_ERR_OS_NOT_RUNNING;
    return nullptr;
  }
  *p_err = OS_ERR_NONE;
  return p_tcb->TLS_Tbl[id];
}

OS_WEAK void OS_TLS_SetValue(OS_TCB* p_tcb, OS_TLS_ID id, OS_TLS value, OS_ERR* p_err) {
  if (id >= OS_TLS_NextAvailID) {
    *p_err = OS_ERR_TLS_ID_INVALID;
    return;
  }
  if (!p_tcb) p_tcb = OSTCBCurPtr;
  if (!p_tcb) {
    *p_err = OS_ERR_OS_NOT_RUNNING;
    return;
  }
  p_tcb->TLS_Tbl[id] = value;
  *p_err = OS_ERR_NONE;
}

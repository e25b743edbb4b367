// The real-time kernel: priority-preemptive, one task on the CPU at a time, 1 ms tick.
//
// Tasks, recursive mutexes with priority inheritance, counting semaphores, delays, software timers
// run by the timer task, fixed-block memory partitions, task-local storage hooks, scheduler lock and
// the interrupt nesting counter. Control blocks live in caller memory; the kernel never allocates
// them. On the host every task is carried by its own thread, and a baton decides which one runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- configuration --------------------------------------------------------------------------------
#define OS_CFG_PRIO_MAX 64u
#define OS_CFG_TICK_RATE_HZ 1000u
#define OS_CFG_TMR_TASK_RATE_HZ 100u
#define OS_CFG_TLS_TBL_SIZE 4u
#define OS_CFG_TICK_TASK_PRIO 1u
#define OS_CFG_TMR_TASK_PRIO 2u
#define OS_CFG_STAT_TASK_PRIO 62u
#define OS_CFG_IDLE_TASK_PRIO 63u
#define OS_CFG_TMR_TASK_STK_SIZE 2048u
#define OS_STACK_FILL 0xCCCCCCCCu

// ---- types ----------------------------------------------------------------------------------------
typedef CPU_INT08U OS_PRIO;
typedef CPU_INT32U OS_TICK;
typedef CPU_INT16U OS_OPT;
typedef CPU_INT08U OS_STATE;
typedef CPU_INT16U OS_STATUS;
typedef CPU_INT32U OS_SEM_CTR;
typedef CPU_INT08U OS_NESTING_CTR;
typedef CPU_INT32U OS_OBJ_TYPE;
typedef CPU_INT16U OS_OBJ_QTY;
typedef CPU_INT16U OS_MSG_QTY;
typedef CPU_INT32U OS_CTX_SW_CTR;
typedef CPU_INT16U OS_CPU_USAGE;
typedef CPU_INT32U OS_CYCLES;
typedef CPU_INT32U OS_MEM_QTY;
typedef CPU_INT32U OS_MEM_SIZE;
typedef CPU_INT08U OS_TLS_ID;
typedef void* OS_TLS;
typedef CPU_INT32U OS_RATE_HZ;

typedef void (*OS_TASK_PTR)(void* p_arg);
typedef void (*OS_TMR_CALLBACK_PTR)(void* p_tmr, void* p_arg);
typedef void (*OS_APP_HOOK_VOID)(void);

// ---- error codes ----------------------------------------------------------------------------------
typedef enum os_err {
  OS_ERR_NONE = 0u,

  OS_ERR_CREATE_ISR = 12001u,
  OS_ERR_DEL_ISR = 13001u,
  OS_ERR_ILLEGAL_CORE = 18100u,  // called from a thread that does not carry a task of core 0
  OS_ERR_MEM_CREATE_ISR = 22001u,
  OS_ERR_MEM_INVALID_BLKS = 22005u,
  OS_ERR_MEM_INVALID_P_ADDR = 22006u,
  OS_ERR_MEM_INVALID_P_BLK = 22007u,
  OS_ERR_MEM_INVALID_SIZE = 22010u,
  OS_ERR_MEM_NO_FREE_BLKS = 22011u,
  OS_ERR_MEM_FULL = 22012u,
  OS_ERR_MUTEX_NOT_OWNER = 22401u,
  OS_ERR_MUTEX_OWNER = 22402u,
  OS_ERR_MUTEX_NESTING = 22403u,
  OS_ERR_MUTEX_OVF = 22404u,
  OS_ERR_NAME = 23001u,
  OS_ERR_OBJ_DEL = 24002u,
  OS_ERR_OBJ_PTR_NULL = 24003u,
  OS_ERR_OBJ_TYPE = 24004u,
  OS_ERR_OPT_INVALID = 24101u,
  OS_ERR_OS_NOT_RUNNING = 24201u,
  OS_ERR_OS_RUNNING = 24202u,
  OS_ERR_PEND_ABORT = 25001u,
  OS_ERR_PEND_ISR = 25002u,
  OS_ERR_PEND_LOCKED = 25004u,
  OS_ERR_PEND_WOULD_BLOCK = 25008u,
  OS_ERR_POST_ISR = 25103u,
  OS_ERR_PRIO_INVALID = 25203u,
  OS_ERR_SCHED_LOCK_ISR = 28101u,
  OS_ERR_SCHED_LOCKED = 28102u,
  OS_ERR_SCHED_NOT_LOCKED = 28103u,
  OS_ERR_SEM_OVF = 28201u,
  OS_ERR_STK_INVALID = 28301u,
  OS_ERR_STK_SIZE_INVALID = 28302u,
  OS_ERR_TASK_CREATE_ISR = 29001u,
  OS_ERR_TASK_DEL = 29002u,
  OS_ERR_TASK_DEL_IDLE = 29003u,
  OS_ERR_TASK_DEL_INVALID = 29004u,
  OS_ERR_TASK_DEL_ISR = 29005u,
  OS_ERR_TASK_INVALID = 29006u,
  OS_ERR_TASK_WAITING = 29007u,
  OS_ERR_TASK_NOT_DLY = 29008u,
  OS_ERR_TCB_INVALID = 29101u,
  OS_ERR_TLS_ID_INVALID = 29120u,
  OS_ERR_TLS_ISR = 29121u,
  OS_ERR_TLS_NO_MORE_AVAIL = 29122u,
  OS_ERR_TLS_NOT_EN = 29123u,
  OS_ERR_TIME_DLY_ISR = 29302u,
  OS_ERR_TIME_ZERO_DLY = 29307u,
  OS_ERR_TIMEOUT = 29401u,
  OS_ERR_TMR_INACTIVE = 29501u,
  OS_ERR_TMR_INVALID_DLY = 29502u,
  OS_ERR_TMR_INVALID_PERIOD = 29503u,
  OS_ERR_TMR_INVALID_STATE = 29504u,
  OS_ERR_TMR_INVALID = 29505u,
  OS_ERR_TMR_ISR = 29506u,
  OS_ERR_TMR_STOPPED = 29510u,
} OS_ERR;

// ---- options --------------------------------------------------------------------------------------
#define OS_OPT_NONE ((OS_OPT)0x0000u)
#define OS_OPT_DEL_NO_PEND ((OS_OPT)0x0000u)
#define OS_OPT_DEL_ALWAYS ((OS_OPT)0x0001u)
#define OS_OPT_PEND_BLOCKING ((OS_OPT)0x0000u)
#define OS_OPT_PEND_NON_BLOCKING ((OS_OPT)0x8000u)
#define OS_OPT_POST_NONE ((OS_OPT)0x0000u)
#define OS_OPT_POST_1 ((OS_OPT)0x0000u)
#define OS_OPT_POST_ALL ((OS_OPT)0x0200u)
#define OS_OPT_POST_NO_SCHED ((OS_OPT)0x8000u)
#define OS_OPT_TASK_NONE ((OS_OPT)0x0000u)
#define OS_OPT_TASK_STK_CHK ((OS_OPT)0x0001u)
#define OS_OPT_TASK_STK_CLR ((OS_OPT)0x0002u)
#define OS_OPT_TASK_SAVE_FP ((OS_OPT)0x0004u)
#define OS_OPT_TASK_NO_TLS ((OS_OPT)0x0080u)
#define OS_OPT_TIME_DLY ((OS_OPT)0x0000u)
#define OS_OPT_TIME_TIMEOUT ((OS_OPT)0x0002u)
#define OS_OPT_TMR_NONE ((OS_OPT)0x0000u)
#define OS_OPT_TMR_ONE_SHOT ((OS_OPT)0x0001u)
#define OS_OPT_TMR_PERIODIC ((OS_OPT)0x0002u)
#define OS_OPT_TMR_CALLBACK ((OS_OPT)0x0003u)
#define OS_OPT_TMR_CALLBACK_ARG ((OS_OPT)0x0004u)

// ---- states ---------------------------------------------------------------------------------------
#define OS_STATE_OS_STOPPED ((OS_STATE)0u)
#define OS_STATE_OS_RUNNING ((OS_STATE)1u)

#define OS_TASK_STATE_RDY ((OS_STATE)0u)
#define OS_TASK_STATE_DLY ((OS_STATE)1u)
#define OS_TASK_STATE_PEND ((OS_STATE)2u)
#define OS_TASK_STATE_PEND_TIMEOUT ((OS_STATE)3u)
#define OS_TASK_STATE_SUSPENDED ((OS_STATE)4u)
#define OS_TASK_STATE_DLY_SUSPENDED ((OS_STATE)5u)
#define OS_TASK_STATE_PEND_SUSPENDED ((OS_STATE)6u)
#define OS_TASK_STATE_PEND_TIMEOUT_SUSPENDED ((OS_STATE)7u)
#define OS_TASK_STATE_DEL ((OS_STATE)255u)

#define OS_TASK_PEND_ON_NOTHING ((OS_STATE)0u)
#define OS_TASK_PEND_ON_FLAG ((OS_STATE)1u)
#define OS_TASK_PEND_ON_TASK_Q ((OS_STATE)2u)
#define OS_TASK_PEND_ON_MULTI ((OS_STATE)3u)
#define OS_TASK_PEND_ON_MUTEX ((OS_STATE)4u)
#define OS_TASK_PEND_ON_Q ((OS_STATE)5u)
#define OS_TASK_PEND_ON_SEM ((OS_STATE)6u)
#define OS_TASK_PEND_ON_TASK_SEM ((OS_STATE)7u)
#define OS_TASK_PEND_ON_COND_VAR ((OS_STATE)8u)

#define OS_STATUS_PEND_OK ((OS_STATUS)0u)
#define OS_STATUS_PEND_ABORT ((OS_STATUS)1u)
#define OS_STATUS_PEND_DEL ((OS_STATUS)2u)
#define OS_STATUS_PEND_TIMEOUT ((OS_STATUS)3u)

#define OS_TMR_STATE_UNUSED ((OS_STATE)0u)
#define OS_TMR_STATE_STOPPED ((OS_STATE)1u)
#define OS_TMR_STATE_RUNNING ((OS_STATE)2u)
#define OS_TMR_STATE_COMPLETED ((OS_STATE)3u)

// Object type tags: the first word of every kernel object, four ASCII characters in memory order.
#define OS_OBJ_TYPE_NONE ((OS_OBJ_TYPE)0x454E4F4Eu)   // "NONE"
#define OS_OBJ_TYPE_SEM ((OS_OBJ_TYPE)0x414D4553u)    // "SEMA"
#define OS_OBJ_TYPE_MUTEX ((OS_OBJ_TYPE)0x5854554Du)  // "MUTX"
#define OS_OBJ_TYPE_TMR ((OS_OBJ_TYPE)0x20524D54u)    // "TMR "
#define OS_OBJ_TYPE_MEM ((OS_OBJ_TYPE)0x204D454Du)    // "MEM "

// ---- objects --------------------------------------------------------------------------------------
typedef struct os_tcb OS_TCB;

typedef struct os_pend_list {
  OS_TCB* HeadPtr;
  OS_TCB* TailPtr;
  OS_OBJ_QTY NbrEntries;
} OS_PEND_LIST;

// Common head of every object a task can wait on.
typedef struct os_pend_obj {
  OS_OBJ_TYPE Type;
  CPU_CHAR* NamePtr;
  OS_PEND_LIST PendList;
  CPU_INT32U Gen;  // board boot that created it; an object left over from an earlier boot is reset
} OS_PEND_OBJ;

typedef struct os_sem {
  OS_OBJ_TYPE Type;
  CPU_CHAR* NamePtr;
  OS_PEND_LIST PendList;
  CPU_INT32U Gen;
  OS_SEM_CTR Ctr;
  OS_SEM_CTR InitCtr;
  CPU_TS TS;
} OS_SEM;

typedef struct os_mutex OS_MUTEX;
struct os_mutex {
  OS_OBJ_TYPE Type;
  CPU_CHAR* NamePtr;
  OS_PEND_LIST PendList;
  CPU_INT32U Gen;
  OS_MUTEX* MutexGrpNextPtr;  // the owner's list of held mutexes
  OS_TCB* OwnerTCBPtr;
  OS_NESTING_CTR OwnerNestingCtr;
  CPU_TS TS;
};

typedef struct os_tmr OS_TMR;
struct os_tmr {
  OS_OBJ_TYPE Type;
  CPU_CHAR* NamePtr;
  OS_TMR_CALLBACK_PTR CallbackPtr;
  void* CallbackPtrArg;
  OS_TMR* NextPtr;
  OS_TMR* PrevPtr;
  CPU_INT32U Gen;
  OS_TICK Remain;  // timer ticks left, refreshed on read
  CPU_INT64U Match;  // timer tick of the next expiry
  OS_TICK Dly;
  OS_TICK Period;
  OS_OPT Opt;
  OS_STATE State;
};

typedef struct os_mem {
  OS_OBJ_TYPE Type;
  CPU_CHAR* NamePtr;
  void* AddrPtr;
  CPU_INT32U FreeListIx;  // index of the first free block; blocks chain by 32-bit index
  OS_MEM_SIZE BlkSize;
  OS_MEM_QTY NbrMax;
  OS_MEM_QTY NbrFree;
  CPU_INT32U Gen;
} OS_MEM;

typedef struct os_rdy_list {
  OS_TCB* HeadPtr;
  OS_TCB* TailPtr;
  OS_OBJ_QTY NbrEntries;
} OS_RDY_LIST;

struct os_tcb {
  CPU_STK* StkPtr;  // last known stack pointer
  void* ExtPtr;
  CPU_STK* StkLimitPtr;
  CPU_CHAR* NamePtr;
  OS_TCB* NextPtr;  // ready list
  OS_TCB* PrevPtr;
  OS_TCB* TickNextPtr;  // time-out list
  OS_TCB* TickPrevPtr;
  OS_TCB* PendNextPtr;  // wait list of the object pended on
  OS_TCB* PendPrevPtr;
  OS_PEND_OBJ* PendObjPtr;
  OS_STATE PendOn;
  OS_STATUS PendStatus;
  OS_STATE TaskState;
  OS_PRIO Prio;
  OS_PRIO BasePrio;
  OS_MUTEX* MutexGrpHeadPtr;
  CPU_STK* StkBasePtr;
  CPU_STK_SIZE StkSize;  // in words
  OS_OPT Opt;
  OS_MSG_QTY MsgQSize;
  OS_TICK TimeQuanta;
  OS_TICK TimeQuantaCtr;
  CPU_INT64U TickMatch;  // kernel tick at which the delay or time-out ends
  OS_TASK_PTR TaskEntryAddr;
  void* TaskEntryArg;
  OS_TLS TLS_Tbl[OS_CFG_TLS_TBL_SIZE];
  OS_SEM_CTR SemCtr;
  OS_CPU_USAGE CPUUsage;
  OS_CPU_USAGE CPUUsageMax;
  OS_CTX_SW_CTR CtxSwCtr;
  CPU_TS CyclesDelta;
  CPU_TS CyclesStart;
  OS_CYCLES CyclesTotal;
  OS_CYCLES CyclesTotalPrev;
  CPU_TS SemPendTime;
  CPU_TS SemPendTimeMax;
  CPU_STK_SIZE StkUsed;
  CPU_STK_SIZE StkFree;
  OS_TCB* DbgPrevPtr;  // list of every task
  OS_TCB* DbgNextPtr;
  CPU_CHAR* DbgNamePtr;
  CPU_INT32U Gen;
  void* HostPtr;  // the host thread carrying the task
};

// ---- kernel state ---------------------------------------------------------------------------------
extern OS_TCB* OSTCBCurPtr;
extern OS_TCB* OSTCBHighRdyPtr;
extern OS_PRIO OSPrioCur;
extern OS_PRIO OSPrioHighRdy;
extern OS_NESTING_CTR OSIntNestingCtr;
extern OS_NESTING_CTR OSSchedLockNestingCtr;
extern OS_STATE OSRunning;
extern OS_RDY_LIST OSRdyList[OS_CFG_PRIO_MAX];
extern OS_TCB* OSTaskDbgListPtr;
extern OS_OBJ_QTY OSTaskQty;
extern OS_CTX_SW_CTR OSTaskCtxSwCtr;
extern OS_TICK OSTickCtr;
extern OS_TCB OSIdleTaskTCB;
extern OS_TCB OSTickTaskTCB;
extern OS_TCB OSStatTaskTCB;
extern OS_TCB OSTmrTaskTCB;
extern OS_TLS_ID OS_TLS_NextAvailID;

// Called on every task switch, after the kernel's own hook work, with OSTCBHighRdyPtr set.
extern OS_APP_HOOK_VOID OS_AppTaskSwHookPtr;

// ---- kernel ---------------------------------------------------------------------------------------
void OSInit(OS_ERR* p_err);
void OSStart(OS_ERR* p_err);  // returns only when the board's boot ends
void OSSchedLock(OS_ERR* p_err);
void OSSchedUnlock(OS_ERR* p_err);
void OSIntEnter(void);
void OSIntExit(void);

// ---- tasks ----------------------------------------------------------------------------------------
void OSTaskCreate(OS_TCB* p_tcb, CPU_CHAR* p_name, OS_TASK_PTR p_task, void* p_arg, OS_PRIO prio,
                  CPU_STK* p_stk_base, CPU_STK_SIZE stk_limit, CPU_STK_SIZE stk_size, OS_MSG_QTY q_size,
                  OS_TICK time_quanta, void* p_ext, OS_OPT opt, OS_ERR* p_err);
// A null p_tcb deletes the calling task; that call does not return.
void OSTaskDel(OS_TCB* p_tcb, OS_ERR* p_err);
void OSTaskChangePrio(OS_TCB* p_tcb, OS_PRIO prio_new, OS_ERR* p_err);

// ---- time -----------------------------------------------------------------------------------------
void OSTimeDly(OS_TICK dly, OS_OPT opt, OS_ERR* p_err);
OS_TICK OSTimeGet(OS_ERR* p_err);

// ---- semaphores -----------------------------------------------------------------------------------
void OSSemCreate(OS_SEM* p_sem, CPU_CHAR* p_name, OS_SEM_CTR cnt, OS_ERR* p_err);
OS_OBJ_QTY OSSemDel(OS_SEM* p_sem, OS_OPT opt, OS_ERR* p_err);
// timeout 0 waits without limit.
OS_SEM_CTR OSSemPend(OS_SEM* p_sem, OS_TICK timeout, OS_OPT opt, CPU_TS* p_ts, OS_ERR* p_err);
OS_SEM_CTR OSSemPost(OS_SEM* p_sem, OS_OPT opt, OS_ERR* p_err);

// ---- mutexes (recursive, priority inheritance) ----------------------------------------------------
void OSMutexCreate(OS_MUTEX* p_mutex, CPU_CHAR* p_name, OS_ERR* p_err);
OS_OBJ_QTY OSMutexDel(OS_MUTEX* p_mutex, OS_OPT opt, OS_ERR* p_err);
void OSMutexPend(OS_MUTEX* p_mutex, OS_TICK timeout, OS_OPT opt, CPU_TS* p_ts, OS_ERR* p_err);
void OSMutexPost(OS_MUTEX* p_mutex, OS_OPT opt, OS_ERR* p_err);

// ---- software timers (run by the timer task, OS_CFG_TMR_TASK_RATE_HZ) ------------------------------
void OSTmrCreate(OS_TMR* p_tmr, CPU_CHAR* p_name, OS_TICK dly, OS_TICK period, OS_OPT opt,
                 OS_TMR_CALLBACK_PTR p_callback, void* p_callback_arg, OS_ERR* p_err);
CPU_BOOLEAN OSTmrDel(OS_TMR* p_tmr, OS_ERR* p_err);
void OSTmrSet(OS_TMR* p_tmr, OS_TICK dly, OS_TICK period, OS_TMR_CALLBACK_PTR p_callback,
              void* p_callback_arg, OS_ERR* p_err);
CPU_BOOLEAN OSTmrStart(OS_TMR* p_tmr, OS_ERR* p_err);
CPU_BOOLEAN OSTmrStop(OS_TMR* p_tmr, OS_OPT opt, void* p_callback_arg, OS_ERR* p_err);
OS_TICK OSTmrRemainGet(OS_TMR* p_tmr, OS_ERR* p_err);
OS_STATE OSTmrStateGet(OS_TMR* p_tmr, OS_ERR* p_err);

// ---- memory partitions ----------------------------------------------------------------------------
void OSMemCreate(OS_MEM* p_mem, CPU_CHAR* p_name, void* p_addr, OS_MEM_QTY n_blks, OS_MEM_SIZE blk_size,
                 OS_ERR* p_err);
void* OSMemGet(OS_MEM* p_mem, OS_ERR* p_err);
void OSMemPut(OS_MEM* p_mem, void* p_blk, OS_ERR* p_err);

// ---- task-local storage (the runtime glue supplies these; the kernel calls the four hooks) ---------
void OS_TLS_Init(OS_ERR* p_err);
void OS_TLS_TaskCreate(OS_TCB* p_tcb);
void OS_TLS_TaskDel(OS_TCB* p_tcb);
void OS_TLS_TaskSw(void);
OS_TLS_ID OS_TLS_GetID(OS_ERR* p_err);
OS_TLS OS_TLS_GetValue(OS_TCB* p_tcb, OS_TLS_ID id, OS_ERR* p_err);
void OS_TLS_SetValue(OS_TCB* p_tcb, OS_TLS_ID id, OS_TLS value, OS_ERR* p_err);

#ifdef __cplusplus
}
#endif

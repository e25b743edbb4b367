// Software timers, run by the timer task at OS_CFG_TMR_TASK_RATE_HZ. The timer task sleeps until the
// next expiry instead of waking at every timer tick; what it runs and when is the same.
#include <cstring>

#include "os.h"
#include "os_priv.h"

using namespace os;

namespace {

OS_TMR* g_head = nullptr;  // running timers, earliest expiry first
CPU_STK g_tmr_stk[OS_CFG_TMR_TASK_STK_SIZE];
OS_PEND_OBJ g_idle_wait;  // where the timer task waits while no timer runs

// The predicate also accepts an equal Match, so a new timer goes behind those already due at the
// same timer tick.
void running_insert(OS_TMR* t) {
  const uint64_t match = t->Match;
  list_insert<OS_TMR>(g_head, nullptr, t, &OS_TMR::NextPtr, &OS_TMR::PrevPtr,
                      [match](OS_TMR* at) { return at->Match <= match; });
}

void running_remove(OS_TMR* t) { list_unlink<OS_TMR>(g_head, nullptr, t, &OS_TMR::NextPtr, &OS_TMR::PrevPtr); }

// A periodic timer with no initial delay waits one Period first: Dly 0 and Period 5 gives 5, Dly 3
// and Period 5 gives 3.
OS_TICK first_delay(const OS_TMR* t) {
  return (t->Opt == OS_OPT_TMR_PERIODIC && t->Dly == 0) ? t->Period : t->Dly;
}

// The waiting timer task follows the earliest expiry.
void rearm() {
  OS_TCB* task = &OSTmrTaskTCB;
  // A ready timer task reads the list again and calls rearm() itself before it next sleeps, so
  // nothing is filed for it here.
  if (task->TaskState == OS_TASK_STATE_RDY || task->TaskState == OS_TASK_STATE_DEL) return;
  // The old wait, idle or timed, has to end before a new one is entered, or the task could wake at
  // an outdated expiry.
  if (task->PendObjPtr) pend_remove(task);
  tick_remove(task);
  if (g_head) {
    task->TaskState = OS_TASK_STATE_DLY;
    task->PendOn = OS_TASK_PEND_ON_NOTHING;
    // Match counts timer ticks but the tick list takes kernel ticks: with 10 kernel ticks per
    // timer tick, Match 13 becomes 130.
    tick_insert(task, g_head->Match * kTicksPerTmrTick);
  } else {
    task->TaskState = OS_TASK_STATE_PEND;
    task->PendOn = OS_TASK_PEND_ON_NOTHING;
    pend_insert(&g_idle_wait, task);
  }
}

// Sleeps until the earliest Match, then runs what is due against one reading of the time.
// Rescheduling here and OSTmrStart() both put Match beyond that reading, so a timer runs at most
// once per wake and the loop ends.
void tmr_task(void*) {
  set_unwind_safe(true);
  for (;;) {
    rdy_remove(OSTCBCurPtr);
    OSTCBCurPtr->TaskState = OS_TASK_STATE_PEND;  // rearm() files it by the next expiry
    rearm();
    wait_end();
    const uint64_t now = tmr_tick();
    while (g_head && g_head->Match <= now) {
      OS_TMR* t = g_head;
      running_remove(t);
      if (t->Opt == OS_OPT_TMR_PERIODIC) {
        // The next expiry counts from the last one, which avoids drift, but missed periods are
        // dropped: Match 10 and Period 3 at tick 20 gives 13, already past, so Match becomes 23.
        t->Match += t->Period;
        if (t->Match <= now) t->Match = now + t->Period;
        running_insert(t);
      } else {
        t->State = OS_TMR_STATE_COMPLETED;
      }
      // List position and state are settled before the callback, so it may stop, restart or delete
      // its own timer; t is not read afterwards.
      if (t->CallbackPtr) {
        set_unwind_safe(false);
        t->CallbackPtr(t, t->CallbackPtrArg);
        set_unwind_safe(true);
      }
    }
  }
}

bool check(OS_TMR* t, OS_ERR* p_err) {
  if (!check_object(t, OS_OBJ_TYPE_TMR, OS_ERR_TMR_ISR, OS_ERR_TMR_INVALID, p_err)) return false;
  if (stale(t->Gen)) {
    // Made in an earlier boot: the running list it sat in is gone.
    t->NextPtr = t->PrevPtr = nullptr;
    // A stale timer must not stay RUNNING, or the callers would try to unlink it from a list that
    // no longer holds it.
    if (t->State == OS_TMR_STATE_RUNNING) t->State = OS_TMR_STATE_STOPPED;
    t->Gen = boot_gen();
  }
  return true;
}

bool valid_times(OS_TICK dly, OS_TICK period, OS_OPT opt, OS_ERR* p_err) {
  if (opt == OS_OPT_TMR_ONE_SHOT) {
    if (dly == 0) {
      *p_err = OS_ERR_TMR_INVALID_DLY;
      return false;
    }
  } else if (opt == OS_OPT_TMR_PERIODIC) {
    if (period == 0) {
      *p_err = OS_ERR_TMR_INVALID_PERIOD;
      return false;
    }
  } else {
    *p_err = OS_ERR_OPT_INVALID;
    return false;
  }
  return true;
}

}  // namespace

namespace os {

uint64_t tmr_tick() { return current_tick() / kTicksPerTmrTick; }

void tmr_init() {
  g_head = nullptr;
  std::memset(&g_idle_wait, 0, sizeof g_idle_wait);
  g_idle_wait.Type = OS_OBJ_TYPE_NONE;
  OS_ERR err;
  OSTaskCreate(&OSTmrTaskTCB, const_cast<CPU_CHAR*>("uC/OS-III Timer Task"), tmr_task, nullptr,
               OS_CFG_TMR_TASK_PRIO, g_tmr_stk, OS_CFG_TMR_TASK_STK_SIZE / 10, OS_CFG_TMR_TASK_STK_SIZE, 0, 0,
               nullptr, OS_OPT_TASK_STK_CHK | OS_OPT_TASK_STK_CLR, &err);
}

}  // namespace os

void OSTmrCreate(OS_TMR* p_tmr, CPU_CHAR* p_name, OS_TICK dly, OS_TICK period, OS_OPT opt,
                 OS_TMR_CALLBACK_PTR p_callback, void* p_callback_arg, OS_ERR* p_err) {
  if (!check_object(p_tmr, OS_OBJ_TYPE_NONE, OS_ERR_TMR_ISR, OS_ERR_TMR_INVALID, p_err)) return;
  if (!valid_times(dly, period, opt, p_err)) return;
  *p_tmr = OS_TMR{};
  p_tmr->Type = OS_OBJ_TYPE_TMR;
  p_tmr->NamePtr = p_name;
  p_tmr->Dly = dly;
  p_tmr->Period = period;
  p_tmr->Opt = opt;
  p_tmr->CallbackPtr = p_callback;
  p_tmr->CallbackPtrArg = p_callback_arg;
  p_tmr->State = OS_TMR_STATE_STOPPED;
  p_tmr->Gen = boot_gen();
  *p_err = OS_ERR_NONE;
}

CPU_BOOLEAN OSTmrDel(OS_TMR* p_tmr, OS_ERR* p_err) {
  if (!check(p_tmr, p_err)) return DEF_FALSE;
  if (p_tmr->State == OS_TMR_STATE_RUNNING) {
    running_remove(p_tmr);
    rearm();
  }
  p_tmr->Type = OS_OBJ_TYPE_NONE;
  p_tmr->State = OS_TMR_STATE_UNUSED;
  *p_err = OS_ERR_NONE;
  return DEF_TRUE;
}

// A running timer keeps its current Match: a new period counts from the next expiry and a new dly
// from the next start, while the callback changes at once.
void OSTmrSet(OS_TMR* p_tmr, OS_TICK dly, OS_TICK period, OS_TMR_CALLBACK_PTR p_callback,
              void* p_callback_arg, OS_ERR* p_err) {
  if (!check(p_tmr, p_err)) return;
  if (!valid_times(dly, period, p_tmr->Opt, p_err)) return;
  p_tmr->Dly = dly;
  p_tmr->Period = period;
  p_tmr->CallbackPtr = p_callback;
  p_tmr->CallbackPtrArg = p_callback_arg;
  *p_err = OS_ERR_NONE;
}

CPU_BOOLEAN OSTmrStart(OS_TMR* p_tmr, OS_ERR* p_err) {
  if (!check(p_tmr, p_err)) return DEF_FALSE;
  const OS_TICK first = first_delay(p_tmr);
  if (first == 0) {
    *p_err = p_tmr->Opt == OS_OPT_TMR_PERIODIC ? OS_ERR_TMR_INVALID_PERIOD : OS_ERR_TMR_INVALID_DLY;
    return DEF_FALSE;
  }
  if (p_tmr->State == OS_TMR_STATE_RUNNING) running_remove(p_tmr);
  // tmr_tick() rounds down, so the first wait can fall short by part of a timer tick: with 10
  // kernel ticks per timer tick, a start at tick 129 with delay 1 gives Match 13, due at tick 130.
  p_tmr->Match = tmr_tick() + first;
  p_tmr->State = OS_TMR_STATE_RUNNING;
  running_insert(p_tmr);
  rearm();
  *p_err = OS_ERR_NONE;
  return DEF_TRUE;
}

// A timer that is not running yields OS_ERR_TMR_STOPPED but still DEF_TRUE, and no callback runs.
// Otherwise the callback that opt selects runs in the caller's context, after the timer has left
// the list.
CPU_BOOLEAN OSTmrStop(OS_TMR* p_tmr, OS_OPT opt, void* p_callback_arg, OS_ERR* p_err) {
  if (!check(p_tmr, p_err)) return DEF_FALSE;
  if (p_tmr->State != OS_TMR_STATE_RUNNING) {
    *p_err = OS_ERR_TMR_STOPPED;
    return DEF_TRUE;
  }
  running_remove(p_tmr);
  p_tmr->State = OS_TMR_STATE_STOPPED;
  rearm();
  *p_err = OS_ERR_NONE;
  if (p_tmr->CallbackPtr) {
    if (opt == OS_OPT_TMR_CALLBACK) p_tmr->CallbackPtr(p_tmr, p_tmr->CallbackPtrArg);
    else if (opt == OS_OPT_TMR_CALLBACK_ARG) p_tmr->CallbackPtr(p_tmr, p_callback_arg);
  }
  return DEF_TRUE;
}

// The result is in timer ticks: Match 30 at tick 26 gives 4. A stopped timer reports the wait a
// start would give, a completed one 0.
OS_TICK OSTmrRemainGet(OS_TMR* p_tmr, OS_ERR* p_err) {
  if (!check(p_tmr, p_err)) return 0;
  *p_err = OS_ERR_NONE;
  switch (p_tmr->State) {
    case OS_TMR_STATE_RUNNING: {
      const uint64_t now = tmr_tick();
      p_tmr->Remain = p_tmr->Match > now ? static_cast<OS_TICK>(p_tmr->Match - now) : 0;
      break;
    }
    case OS_TMR_STATE_STOPPED:
      p_tmr->Remain = first_delay(p_tmr);
      break;
    default:
      p_tmr->Remain = 0;
  }
  return p_tmr->Remain;
}

OS_STATE OSTmrStateGet(OS_TMR* p_tmr, OS_ERR* p_err) {
  if (!check(p_tmr, p_err)) return OS_TMR_STATE_UNUSED;
  *p_err = OS_ERR_NONE;
  return p_tmr->State;
}

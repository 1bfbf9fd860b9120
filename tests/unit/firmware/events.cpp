// Events and timers on a virtual clock: CreateEvent, SetTimer, WaitForEvent, SignalEvent,
// CloseEvent, CheckEvent and Stall. Time advances only through Stall, WaitForEvent (which jumps
// to the next timer expiry or key arrival) and advance_clock(); nothing sleeps.
#include <gtest/gtest.h>

#include "firmware/service.h"

namespace fakefw {

// Runs events and timers against clock_, counted in 100 ns ticks. A handle is the address of an
// Event, owned by events_ under that key, except for the wait-for-key event, which is matched
// first. After time moves, fire_due_timers signals expired timers and event_ready decides whether
// an event can be consumed; WaitForEvent repeats both, using next_wakeup to pick its next jump. A
// successful wait or check clears the signal.
FakeFirmware::Event* FakeFirmware::find_event(EFI_EVENT e) const {
    if (e && e == wait_for_key_) return wait_for_key_storage_.get();
    auto it = events_.find(e);
    return it == events_.end() ? nullptr : it->second.get();
}

void FakeFirmware::fire_due_timers() {
    // Due events are collected first because a notify function may create events, which would
    // change events_ during the loop over it.
    std::vector<Event*> due;
    for (auto& [handle, e] : events_)
        if (e->timer_armed && e->trigger <= clock_) due.push_back(e.get());
    for (Event* e : due) {
        // A periodic timer fires once however many periods have passed, then moves beyond the
        // clock: trigger 100, period 50 and clock 230 give 250.
        if (e->period) {
            while (e->trigger <= clock_) e->trigger += e->period;
        } else {
            e->timer_armed = false;
        }
        e->signaled = true;
        if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify) e->notify(e, e->context);
    }
}

bool FakeFirmware::event_ready(Event* e) {
    if (e->is_wait_for_key) return key_ready();
    // The notify function of a wait-type event runs on each poll while unsignaled and may signal
    // the event, so the flag is read afterwards.
    if (!e->signaled && (e->type & EVT_NOTIFY_WAIT) && e->notify) e->notify(e, e->context);
    return e->signaled;
}

// Considers only times strictly after clock_, so each jump makes progress. UINT64_MAX means
// nothing is scheduled.
uint64_t FakeFirmware::next_wakeup() const {
    uint64_t t = UINT64_MAX;
    for (const auto& [handle, e] : events_)
        if (e->timer_armed && e->trigger > clock_) t = std::min(t, e->trigger);
    for (const Key& k : keys_)
        if (k.at > clock_) t = std::min(t, k.at);
    return t;
}

void FakeFirmware::advance_clock(uint64_t ticks) {
    clock_ += ticks;
    fire_due_timers();
}

void FakeFirmware::install_event_services() {
    bs_.CreateEvent = [](UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                         EFI_EVENT* out) -> EFI_STATUS {
        FAKEFW_ENTER("CreateEvent");
        if (!out) return EFI_INVALID_PARAMETER;
        bool wait = type & EVT_NOTIFY_WAIT, signal = (type & EVT_NOTIFY_SIGNAL) == EVT_NOTIFY_SIGNAL;
        if (wait && signal) return EFI_INVALID_PARAMETER;
        // Type, notify and tpl are checked together only for notifying events; for others notify
        // is ignored and stored as null.
        if ((wait || signal) && (!notify || tpl < TPL_APPLICATION || tpl > 31)) return EFI_INVALID_PARAMETER;
        auto e = std::make_unique<Event>();
        e->type = type;
        e->tpl = tpl;
        e->notify = (wait || signal) ? notify : nullptr;
        e->context = context;
        // The handle must be taken before the move empties e; the Event's heap address does not
        // change.
        EFI_EVENT handle = e.get();
        fw().events_[handle] = std::move(e);
        *out = handle;
        return EFI_SUCCESS;
    };
    bs_.SetTimer = [](EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time) -> EFI_STATUS {
        FAKEFW_ENTER("SetTimer");
        Event* e = fw().find_event(event);
        if (!e || e->is_wait_for_key || !(e->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
        if (type == TimerCancel) {
            e->timer_armed = false;
            return EFI_SUCCESS;
        }
        e->timer_armed = true;
        e->trigger = fw().clock_ + time;
        // Period 0 marks a one-shot timer, so a periodic request with time 0 becomes 1 tick.
        e->period = type == TimerPeriodic ? (time ? time : 1) : 0;
        return EFI_SUCCESS;
    };
    bs_.WaitForEvent = [](UINTN count, EFI_EVENT* list, UINTN* index) -> EFI_STATUS {
        FAKEFW_ENTER("WaitForEvent");
        if (count == 0 || !list || !index) return EFI_INVALID_PARAMETER;
        FakeFirmware& f = fw();
        // The whole list is checked before any waiting, and *index reports the first bad entry.
        for (UINTN i = 0; i < count; ++i) {
            Event* e = f.find_event(list[i]);
            if (!e || (e->type & EVT_NOTIFY_SIGNAL) == EVT_NOTIFY_SIGNAL) {
                *index = i;
                return EFI_INVALID_PARAMETER;
            }
        }
        // The cap ends waits where a periodic timer keeps supplying wakeups but no listed event
        // becomes ready.
        for (unsigned round = 0; round < 1000000; ++round) {
            f.fire_due_timers();
            // When several events are ready, the lowest index wins and the others keep their
            // signal.
            for (UINTN i = 0; i < count; ++i) {
                Event* e = f.find_event(list[i]);
                if (f.event_ready(e)) {
                    e->signaled = false;
                    *index = i;
                    return EFI_SUCCESS;
                }
            }
            uint64_t t = f.next_wakeup();
            if (t == UINT64_MAX) break;
            // Jumps to the nearest time, so a key at 300 comes before a timer at 500. Timers due
            // then fire at the top of the next round.
            f.clock_ = t;
        }
        ADD_FAILURE() << "WaitForEvent: none of the events can ever be signalled";
        return EFI_DEVICE_ERROR;
    };
    bs_.SignalEvent = [](EFI_EVENT event) -> EFI_STATUS {
        FAKEFW_ENTER("SignalEvent");
        Event* e = fw().find_event(event);
        if (!e || e->is_wait_for_key) return EFI_INVALID_PARAMETER;
        e->signaled = true;
        // The notify function runs at once, inside this call; the event's tpl is not consulted.
        if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify) e->notify(e, e->context);
        return EFI_SUCCESS;
    };
    bs_.CloseEvent = [](EFI_EVENT event) -> EFI_STATUS {
        FAKEFW_ENTER("CloseEvent");
        auto it = fw().events_.find(event);
        if (it == fw().events_.end()) return EFI_INVALID_PARAMETER;
        fw().events_.erase(it);
        return EFI_SUCCESS;
    };
    bs_.CheckEvent = [](EFI_EVENT event) -> EFI_STATUS {
        FAKEFW_ENTER("CheckEvent");
        Event* e = fw().find_event(event);
        if (!e || (e->type & EVT_NOTIFY_SIGNAL) == EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
        fw().fire_due_timers();
        if (!fw().event_ready(e)) return EFI_NOT_READY;
        e->signaled = false;
        return EFI_SUCCESS;
    };
    bs_.Stall = [](UINTN us) -> EFI_STATUS {
        FAKEFW_ENTER("Stall");
        fw().stalled_us_ += us;
        // One microsecond is 10 ticks, so a stall of 3 advances the clock by 30 and fires timers
        // that fall due.
        fw().advance_clock(us * 10);
        return EFI_SUCCESS;
    };
}

}  // namespace fakefw

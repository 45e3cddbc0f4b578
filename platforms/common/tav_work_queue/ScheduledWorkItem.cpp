// Work items queued by timer callouts.

#include <tav_platform_common/tav_work_queue/ScheduledWorkItem.hpp>

#include <tav_platform_common/log.h>

#include <inttypes.h>

namespace tav
{

// Timer callouts carry the item's pointer to a trampoline that only queues it, so Run() executes
// later on the queue's thread, not in the callout.
ScheduledWorkItem::~ScheduledWorkItem()
{
	// A callout that was ever armed may still be queued.
	if (_call.arg != nullptr) {
		// The callout holds a raw pointer to this object, so it must go before the object does.
		ScheduleClear();
	}
}

void ScheduledWorkItem::schedule_trampoline(void *arg)
{
	static_cast<ScheduledWorkItem *>(arg)->ScheduleNow();
}

void ScheduledWorkItem::ScheduleDelayed(uint32_t delay_us)
{
	hrt_call_after(&_call, delay_us, &ScheduledWorkItem::schedule_trampoline, this);
}

void ScheduledWorkItem::ScheduleOnInterval(uint32_t interval_us, uint32_t delay_us)
{
	hrt_call_every(&_call, delay_us, interval_us, &ScheduledWorkItem::schedule_trampoline, this);
}

void ScheduledWorkItem::ScheduleClear()
{
	// Cancelled first: a callout firing after the removal would queue the item again.
	hrt_cancel(&_call);
	WorkItem::ScheduleClear();
}

void ScheduledWorkItem::print_run_status()
{
	if (_call.period > 0) {
		tav_log_raw(TAV_LOG_LEVEL_INFO, "%-29s %8.1f Hz %12.0f us (%" PRId64 " us)\n", _item_name,
			    static_cast<double>(average_rate()), static_cast<double>(average_interval()),
			    static_cast<int64_t>(_call.period));

	} else {
		WorkItem::print_run_status();
	}
}

} // namespace tav

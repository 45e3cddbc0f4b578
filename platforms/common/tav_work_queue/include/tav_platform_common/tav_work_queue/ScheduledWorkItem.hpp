#pragma once

// A work item queued by a timer callout: once after a delay, or periodically
// in phase with its first deadline.

#include "WorkItem.hpp"

#include <drivers/drv_hrt.h>

namespace tav
{

class ScheduledWorkItem : public WorkItem
{
public:
	// Queues the item once, delay_us from now.
	void ScheduleDelayed(uint32_t delay_us);

	// Queues the item delay_us from now, then every interval_us.
	void ScheduleOnInterval(uint32_t interval_us, uint32_t delay_us = 0);

	// Cancels the callout and takes the item off the run queue.
	void ScheduleClear();

protected:
	ScheduledWorkItem(const char *name, const wq_config_t &config) : WorkItem(name, config) {}
	virtual ~ScheduledWorkItem() override;

	// With a period set, also prints the period and keeps the statistics window.
	virtual void print_run_status() override;

private:
	virtual void Run() override = 0;

	static void schedule_trampoline(void *arg);

	hrt_call _call{};
};

} // namespace tav

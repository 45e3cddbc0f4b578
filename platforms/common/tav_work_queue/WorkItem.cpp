// Work items: attaching to a queue, statistics.

#include <tav_platform_common/tav_work_queue/WorkItem.hpp>
#include <tav_platform_common/tav_work_queue/WorkQueue.hpp>
#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>

#include <tav_arch/chip.h>
#include <tav_platform_common/log.h>

#include <float.h>
#include <math.h>

namespace tav
{

WorkItem::WorkItem(const char *name, const wq_config_t &config) :
	_item_name(name)
{
	if (!Init(config)) {
		TAV_ERR("init failed");
	}
}

WorkItem::WorkItem(const char *name, const WorkItem &work_item) :
	_item_name(name)
{
	const irqstate_t flags = up_irq_save();
	WorkQueue *wq = work_item._wq;

	if ((wq != nullptr) && wq->Attach(this)) {
		_wq = wq;
	}

	up_irq_restore(flags);
}

WorkItem::~WorkItem()
{
	Deinit();

	if (_left_queue != nullptr) {
		// Destroyed from inside its run: that queue must not touch it after
		// the run.
		_left_queue->CurrentLeft(false);
	}
}

bool WorkItem::Init(const wq_config_t &config)
{
	Deinit();

	WorkQueue *wq = WorkQueueAttach(config, this);

	if (wq == nullptr) {
		TAV_ERR("%s not available", config.name);
		return false;
	}

	const irqstate_t flags = up_irq_save();
	_wq = wq;
	up_irq_restore(flags);

	_time_first_run = 0;
	return true;
}

void WorkItem::Deinit()
{
	// Only the owner changes the queue: read without the mask.
	WorkQueue *wq = _wq;

	if (wq == nullptr) {
		return;
	}

	// Unhooked and taken off the run queue in one masked section: a
	// ScheduleNow() on another thread has either queued the item before
	// (and that entry is removed here) or finds no queue.
	const irqstate_t flags = up_irq_save();
	_wq = nullptr;

	if (wq->RunningHere(this)) {
		// Leaving from inside its run: until the run ends, the queue it
		// joins next must not start it.
		_left_queue = wq;
		wq->CurrentLeft(true);
		_run_state.store(kRunningElsewhere);
	}

	wq->Remove(this);
	up_irq_restore(flags);

	wq->Detach(this);
}

void WorkItem::ScheduleNow()
{
	// The queue is read and given the item under one mask: it cannot end
	// (its destructor takes the mask) and the item cannot leave it meanwhile.
	const irqstate_t flags = up_irq_save();
	WorkQueue *wq = _wq;

	if (wq != nullptr) {
		wq->Add(this);
	}

	up_irq_restore(flags);
}

void WorkItem::EndRunElsewhere()
{
	_left_queue = nullptr;
	const uint32_t state = _run_state.load();
	_run_state.store(kIdle);

	if (state == kDeferred) {
		ScheduleNow();
	}
}

void WorkItem::ScheduleClear()
{
	const irqstate_t flags = up_irq_save();
	WorkQueue *wq = _wq;

	if (wq != nullptr) {
		wq->Remove(this);
	}

	up_irq_restore(flags);
}

float WorkItem::elapsed_time() const
{
	return static_cast<float>(hrt_absolute_time() - _time_first_run) * 1e-6f;
}

float WorkItem::average_rate() const
{
	const float rate = static_cast<float>(_run_count) / elapsed_time();

	if (isfinite(rate) && _run_count > 1) {
		return rate;
	}

	return 0.f;
}

float WorkItem::average_interval() const
{
	const float rate = average_rate();
	const float interval = 1e6f / rate;

	if (rate > FLT_EPSILON && isfinite(interval)) {
		return roundf(interval);
	}

	return 0.f;
}

void WorkItem::print_run_status()
{
	tav_log_raw(TAV_LOG_LEVEL_INFO, "%-29s %8.1f Hz %12.0f us\n", _item_name,
		    static_cast<double>(average_rate()), static_cast<double>(average_interval()));

	// The next run opens a new statistics window.
	_run_count = 0;
}

} // namespace tav

#pragma once

// Runs one function once on a given queue and lets the caller wait for it:
// construct, ScheduleNow(), wait().

#include "WorkItem.hpp"

#include <semaphore.h>

namespace tav
{

class WorkItemSingleShot : public WorkItem
{
public:
	using worker_method = void (*)(void *arg);

	WorkItemSingleShot(const wq_config_t &config, worker_method method, void *argument);
	WorkItemSingleShot(const WorkItem &work_item, worker_method method, void *argument);

	WorkItemSingleShot() = delete;
	WorkItemSingleShot(const WorkItemSingleShot &) = delete;
	WorkItemSingleShot &operator=(const WorkItemSingleShot &) = delete;

	~WorkItemSingleShot() override;

	// Waits until the function has run (the item must have been queued).
	void wait();

protected:
	void Run() override;

private:
	void *_argument;
	worker_method _method;
	sem_t _sem;
};

} // namespace tav

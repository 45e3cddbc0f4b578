#pragma once

// A work item that runs a test's job on a given work queue: what the job
// publishes is all queued before the code under test runs next on that
// queue, however many records it publishes. The job must not move the
// simulated clock (the clock waits for the queue the job runs on).
//
//	tav_test::QueueJob job(tav::wq_configurations::rate_ctrl);
//	job.run([&]() { publish(a); publish(b); });

#include <emulation/clock.h>
#include <tav_platform_common/tav_work_queue/WorkItem.hpp>

#include <functional>
#include <utility>

namespace tav_test
{

class QueueJob : public tav::WorkItem
{
public:
	explicit QueueJob(const tav::wq_config_t &config) : WorkItem("test_queue_job", config) {}
	~QueueJob() override { Deinit(); }

	// Runs the job on the queue and waits until the board is idle again.
	void run(std::function<void()> job)
	{
		_job = std::move(job);
		ScheduleNow();
		emu::clock_settle();
	}

private:
	void Run() override { _job(); }

	std::function<void()> _job;
};

} // namespace tav_test

// Starting the work-queue manager: a failed spawn, the start, a second start.

#include <tav_platform_common/tav_work_queue/WorkQueueManager.hpp>

#include <tav_test/fake_os.h>
#include <tav_test/stdout_capture.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <sched.h>

using namespace tav;

TEST(WorkQueueManager, StartsOnceAndReportsAFailedSpawn)
{
	tav_test::StdoutCapture cap;
	// The log shows the raw -1, while the caller gets the negated errno. The failed attempt must
	// not count as running, or the second call would return -1 instead of 0.
	fake_os::fail_task_create(1, EAGAIN);
	EXPECT_EQ(WorkQueueManagerStart(), -EAGAIN);
	EXPECT_EQ(WorkQueueManagerStart(), 0);
	EXPECT_EQ(WorkQueueManagerStart(), -1);
	EXPECT_EQ(cap.text(), "ERROR [tav_work_queue] task start failed (-1)\n"
		  "WARN  [tav_work_queue] already running\n");

	bool found = false;

	for (const fake_os::Task &t : fake_os::tasks()) {
		if (t.name == "wq:manager") {
			found = true;
			// Equal to the rate_ctrl queue's 255 + 0, so no queue thread in the table outranks the
			// manager.
			EXPECT_EQ(t.priority, 255);
			EXPECT_EQ(t.policy, SCHED_FIFO);
			EXPECT_EQ(t.stack_size, 1280);
		}
	}

	EXPECT_TRUE(found);
}


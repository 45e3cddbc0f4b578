#pragma once

// A semaphore whose wait fails a test instead of hanging it. The host-time
// bound only guards against hangs; nothing is measured with it.

#include <cerrno>
#include <ctime>
#include <semaphore.h>

namespace tav_test
{

class Signal
{
public:
	Signal() { sem_init(&_sem, 0, 0); }
	~Signal() { sem_destroy(&_sem); }

	void post() { sem_post(&_sem); }

	bool wait()
	{
		timespec deadline;
		clock_gettime(CLOCK_REALTIME, &deadline);
		deadline.tv_sec += 10;

		while (sem_timedwait(&_sem, &deadline) != 0) {
			if (errno != EINTR) {
				return false;
			}
		}

		return true;
	}

private:
	sem_t _sem;
};

} // namespace tav_test

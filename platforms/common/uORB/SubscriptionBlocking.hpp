#pragma once

// A callback subscription that lets a task sleep until its topic instance is
// published (or a time-out passes). The publisher signals a condition
// variable; the wait is bounded by the caller's time-out.

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <nuttx/arch.h>
#include <tav_platform_common/log.h>

#include "SubscriptionCallback.hpp"

namespace uORB
{

template<typename T>
class SubscriptionBlocking : public SubscriptionCallback
{
public:
	explicit SubscriptionBlocking(const struct orb_metadata *meta, uint32_t interval_us = 0, uint8_t instance = 0) :
		SubscriptionCallback(meta, interval_us, instance)
	{
		pthread_mutexattr_t attr;
		int ret = pthread_mutexattr_init(&attr);

		if (ret != 0) {
			TAV_ERR("pthread_mutexattr_init failed, status=%d", ret);
		}

		ret = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);

		if (ret != 0) {
			TAV_ERR("pthread_mutexattr_settype failed, status=%d", ret);
		}

		ret = pthread_mutex_init(&_mutex, &attr);

		if (ret != 0) {
			TAV_ERR("pthread_mutex_init failed, status=%d", ret);
		}

		pthread_mutexattr_destroy(&attr);
		pthread_cond_init(&_cv, nullptr);
	}

	~SubscriptionBlocking() override
	{
		// No publisher may signal the condition while it is destroyed.
		unregisterCallback();
		pthread_mutex_destroy(&_mutex);
		pthread_cond_destroy(&_cv);
	}

	void call() override
	{
		// Within the interval nothing is signalled.
		if (_interval_us == 0 || hrt_elapsed_time(&_last_update) >= _interval_us) {
			pthread_cond_signal(&_cv);
		}
	}

	// True as soon as there is an update; false after `timeout_us` without.
	bool updatedBlocking(uint32_t timeout_us = 0)
	{
		if (!_registered) {
			registerCallback();
		}

		if (updated()) {
			return true;
		}

		if (pthread_mutex_lock(&_mutex) != 0) {
			return false;
		}

		timespec deadline;
		clock_gettime(CLOCK_REALTIME, &deadline);
		const uint64_t nsec = static_cast<uint64_t>(deadline.tv_nsec) + static_cast<uint64_t>(timeout_us) * 1000u;
		deadline.tv_sec += static_cast<time_t>(nsec / 1000000000u);
		deadline.tv_nsec = static_cast<long>(nsec % 1000000000u);

		// The test and the wait are one step for publishers: interrupts stay
		// masked until the wait gives them up, so a publication in between
		// cannot signal before this task waits.
		bool timeout = false;
		const irqstate_t flags = up_irq_save();

		if (!updated()) {
			timeout = (pthread_cond_timedwait(&_cv, &_mutex, &deadline) == ETIMEDOUT);
		}

		up_irq_restore(flags);
		pthread_mutex_unlock(&_mutex);

		return !timeout && updated();
	}

	// Copies the next record only if there is a new one.
	bool update(T *dst) { return SubscriptionCallback::update(dst); }
	bool copy(T *dst) { return SubscriptionCallback::copy(dst); }

private:
	pthread_mutex_t _mutex{};
	pthread_cond_t _cv{};
};

} // namespace uORB

#pragma once

// Kernel work queues: HPWORK and LPWORK, each a thread running queued work
// in order of its due tick.

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#define HPWORK 0
#define LPWORK 1
#define NWORKERS 2

typedef void (*worker_t)(void *arg);

struct work_s {
	struct work_s *next;
	worker_t worker;     // null while the item is not queued
	void *arg;
	clock_t qtime;       // tick when queued
	clock_t delay;       // ticks
	uint64_t due_us;
};

#ifdef __cplusplus
extern "C" {
#endif

// Queues `worker(arg)` to run on queue `qid` once `delay` ticks have passed.
// An item that is already queued is queued again with the new delay.
int work_queue(int qid, struct work_s *work, worker_t worker, void *arg, clock_t delay);
// 0, or -ENOENT when the item was not queued.
int work_cancel(int qid, struct work_s *work);
// True when the item is not queued (it may be queued again).
bool work_available(struct work_s *work);

#ifdef __cplusplus
}
#endif

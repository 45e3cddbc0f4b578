#pragma once

// The OS's kernel work queues.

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
	clock_t qtime;
	clock_t delay;
};

#ifdef __cplusplus
extern "C" {
#endif

int work_queue(int qid, struct work_s *work, worker_t worker, void *arg, clock_t delay);
int work_cancel(int qid, struct work_s *work);
bool work_available(struct work_s *work);

#ifdef __cplusplus
}
#endif

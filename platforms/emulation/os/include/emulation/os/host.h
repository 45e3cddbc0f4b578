#pragma once

// The host's own primitives. Firmware calls to the POSIX entry points are
// wrapped at link time; the emulation reaches the host's versions through the
// __real_ names declared here, and builds its locks on them.

#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

struct termios;

extern "C" {
int __real_tcgetattr(int fd, struct termios *t);
int __real_tcsetattr(int fd, int action, const struct termios *t);
int __real_pthread_mutex_lock(pthread_mutex_t *m);
int __real_pthread_mutex_unlock(pthread_mutex_t *m);
int __real_pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *a);
int __real_pthread_cond_destroy(pthread_cond_t *c);
int __real_pthread_cond_wait(pthread_cond_t *c, pthread_mutex_t *m);
int __real_pthread_cond_timedwait(pthread_cond_t *c, pthread_mutex_t *m, const struct timespec *t);
int __real_pthread_cond_signal(pthread_cond_t *c);
int __real_pthread_cond_broadcast(pthread_cond_t *c);
int __real_pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg);
int __real_pthread_join(pthread_t t, void **ret);
int __real_pthread_detach(pthread_t t);
void __real_pthread_exit(void *ret) __attribute__((noreturn));
int __real_pthread_setname_np(pthread_t t, const char *name);
int __real_pthread_attr_init(pthread_attr_t *a);
int __real_pthread_attr_destroy(pthread_attr_t *a);
int __real_pthread_attr_setstacksize(pthread_attr_t *a, size_t s);
int __real_pthread_attr_getstacksize(const pthread_attr_t *a, size_t *s);
int __real_clock_gettime(clockid_t c, struct timespec *ts);
int __real_nanosleep(const struct timespec *req, struct timespec *rem);
void __real_exit(int status) __attribute__((noreturn));
char *__real_getenv(const char *name);
int __real_vfprintf(FILE *f, const char *fmt, va_list ap);
int __real_fflush(FILE *f);
FILE *__real_fopen(const char *path, const char *mode);
FILE *__real_fdopen(int fd, const char *mode);
int __real_getpid(void);
}

namespace emu
{

// A plain (or recursive) host mutex that no wrapper ever sees.
class HostMutex
{
public:
	explicit HostMutex(bool recursive = false);
	~HostMutex();
	HostMutex(const HostMutex &) = delete;
	HostMutex &operator=(const HostMutex &) = delete;

	void lock() { __real_pthread_mutex_lock(&_m); }
	void unlock() { __real_pthread_mutex_unlock(&_m); }
	pthread_mutex_t *native() { return &_m; }

private:
	pthread_mutex_t _m;
};

class HostLock
{
public:
	explicit HostLock(HostMutex &m) : _m(m) { _m.lock(); }
	~HostLock() { _m.unlock(); }
	HostLock(const HostLock &) = delete;
	HostLock &operator=(const HostLock &) = delete;

private:
	HostMutex &_m;
};

// A host condition variable on CLOCK_MONOTONIC.
class HostCond
{
public:
	HostCond();
	~HostCond();
	HostCond(const HostCond &) = delete;
	HostCond &operator=(const HostCond &) = delete;

	void wait(HostMutex &m) { __real_pthread_cond_wait(&_c, m.native()); }
	// false on time-out; `abs_ns` is on the host's CLOCK_MONOTONIC.
	bool wait_until(HostMutex &m, uint64_t abs_ns);
	void signal() { __real_pthread_cond_signal(&_c); }
	void broadcast() { __real_pthread_cond_broadcast(&_c); }

private:
	pthread_cond_t _c;
};

uint64_t host_monotonic_ns();
uint64_t host_realtime_ns();

// Diagnostics of the emulation itself, written straight to the process's stderr.
void emu_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void emu_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace emu

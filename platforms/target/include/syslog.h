/*
 * Defines the priorities, where a lower number is more urgent, and the two calls that log with
 * them.
 */
#pragma once

// The OS's system log.

#include <stdarg.h>

#define LOG_EMERG   0
#define LOG_ALERT   1
#define LOG_CRIT    2
#define LOG_ERR     3
#define LOG_WARNING 4
#define LOG_NOTICE  5
#define LOG_INFO    6
#define LOG_DEBUG   7

#ifdef __cplusplus
extern "C" {
#endif

void syslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The final 0 limits the compiler's check to the format string, as a va_list cannot be checked.
void vsyslog(int priority, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

#ifdef __cplusplus
}
#endif

#pragma once

/**
 * @file mavlink_log.h
 *
 * Operator messages: short texts with a severity, published on the
 * mavlink_log topic and sent to the ground station as status texts.
 *
 * Each owner keeps its own handle, null at first; the first message
 * advertises the topic (queue length 8) and stores the handle there:
 *
 *	orb_advert_t _mavlink_log_pub{nullptr};
 *	mavlink_log_critical(&_mavlink_log_pub, "Accel %u clipping, not safe to fly!\t", index);
 *
 * The short-hands also print the text as a console line of the calling
 * module: info messages as an INFO line, warnings and critical messages as a
 * WARN line, emergencies as an ERROR line. A text that ends in a tab marks a
 * message that its sender also reports as an event (events::send).
 *
 * Usable from any task or work queue, not from an interrupt.
 */

#include <tav_platform_common/log.h>
#include <uORB/uORB.h>

/** Severities of operator messages (the syslog levels, as log_message uses them). */
#define MAVLINK_LOG_SEVERITY_EMERGENCY 0
#define MAVLINK_LOG_SEVERITY_ALERT     1
#define MAVLINK_LOG_SEVERITY_CRITICAL  2
#define MAVLINK_LOG_SEVERITY_ERROR     3
#define MAVLINK_LOG_SEVERITY_WARNING   4
#define MAVLINK_LOG_SEVERITY_NOTICE    5
#define MAVLINK_LOG_SEVERITY_INFO      6
#define MAVLINK_LOG_SEVERITY_DEBUG     7

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Publishes the formatted text (at most 126 characters) with the severity
 * and the current time; the first call on a null *mavlink_log_pub advertises
 * the topic with this record and stores the handle. Does nothing when fmt or
 * mavlink_log_pub is null.
 */
void mavlink_vasprintf(int severity, orb_advert_t *mavlink_log_pub, const char *fmt, ...)
__attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

/** An info message, with an INFO console line. */
#define mavlink_log_info(_pub, ...) \
	do { \
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_INFO, _pub, __VA_ARGS__); \
		TAV_INFO(__VA_ARGS__); \
	} while (0)

/** A warning, with a WARN console line. */
#define mavlink_log_warning(_pub, ...) \
	do { \
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_WARNING, _pub, __VA_ARGS__); \
		TAV_WARN(__VA_ARGS__); \
	} while (0)

/** A critical message, with a WARN console line. */
#define mavlink_log_critical(_pub, ...) \
	do { \
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_CRITICAL, _pub, __VA_ARGS__); \
		TAV_WARN(__VA_ARGS__); \
	} while (0)

/** An emergency, with an ERROR console line. */
#define mavlink_log_emergency(_pub, ...) \
	do { \
		mavlink_vasprintf(MAVLINK_LOG_SEVERITY_EMERGENCY, _pub, __VA_ARGS__); \
		TAV_ERR(__VA_ARGS__); \
	} while (0)

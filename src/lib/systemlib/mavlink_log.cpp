// Operator messages on the mavlink_log topic.
#include "mavlink_log.h"

#include <drivers/drv_hrt.h>
#include <uORB/topics/mavlink_log.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

extern "C" void mavlink_vasprintf(int severity, orb_advert_t *mavlink_log_pub, const char *fmt, ...)
{
	if (fmt == nullptr || mavlink_log_pub == nullptr) {
		return;
	}

	mavlink_log_s record;
	// The record is published as a whole, so bytes that the text does not fill must be zero, not
	// leftover stack content.
	memset(&record, 0, sizeof(record));
	record.timestamp = hrt_absolute_time();
	record.severity = static_cast<uint8_t>(severity);

	va_list args;
	va_start(args, fmt);
	// Cuts a longer text to sizeof(record.text) - 1 characters and still terminates it, so no
	// length check is needed.
	vsnprintf(record.text, sizeof(record.text), fmt, args);
	va_end(args);

	if (*mavlink_log_pub != nullptr) {
		orb_publish(ORB_ID(mavlink_log), *mavlink_log_pub, &record);

	} else {
		*mavlink_log_pub = orb_advertise_queue(ORB_ID(mavlink_log), &record, mavlink_log_s::ORB_QUEUE_LENGTH);
	}
}

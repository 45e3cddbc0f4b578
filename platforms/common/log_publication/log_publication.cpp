// Module log lines on the log_message topic.
#include <tav_platform_common/log_publication.h>

#include <drivers/drv_hrt.h>
#include <tav_platform_common/atomic.h>
#include <tav_platform_common/log.h>
#include <uORB/topics/log_message.h>
#include <uORB/uORB.h>

#include <stdio.h>
#include <string.h>

namespace
{

// Null until tav_log_initialize advertised the topic.
tav::atomic<orb_advert_t> g_log_message_pub{nullptr};

// The syslog severity (0 emergency .. 7 debug) of a console log level.
uint8_t severity_of_level(int level)
{
	switch (level) {
	case TAV_LOG_LEVEL_DEBUG: return 7;

	case TAV_LOG_LEVEL_INFO: return 6;

	case TAV_LOG_LEVEL_WARN: return 4;

	case TAV_LOG_LEVEL_ERROR: return 3;

	default: return 0;  // PANIC
	}
}

// Fills a record with the current time, a severity and the text (cut to fit).
void fill_record(log_message_s &record, uint8_t severity, const char *text)
{
	memset(&record, 0, sizeof(record));
	record.timestamp = hrt_absolute_time();
	record.severity = severity;
	snprintf(record.text, sizeof(record.text), "%s", text);
}

// The hook of the console logging: runs in the task that logged the line.
void publish_line(int level, const char *text)
{
	const orb_advert_t pub = g_log_message_pub.load();

	if (pub == nullptr || text == nullptr) {
		return;
	}

	log_message_s record;
	fill_record(record, severity_of_level(level), text);
	orb_publish(ORB_ID(log_message), pub, &record);
}

} // namespace

extern "C" void tav_log_initialize(void)
{
	if (g_log_message_pub.load() != nullptr) {
		return;
	}

	log_message_s first;
	fill_record(first, severity_of_level(TAV_LOG_LEVEL_INFO), "initialized uORB logging");
	const orb_advert_t pub = orb_advertise_queue(ORB_ID(log_message), &first, log_message_s::ORB_QUEUE_LENGTH);

	if (pub == nullptr) {
		return;
	}

	g_log_message_pub.store(pub);
	tav_log_set_publish_hook(publish_line);
}

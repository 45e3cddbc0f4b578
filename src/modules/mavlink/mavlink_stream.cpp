#include "mavlink_stream.h"

MavlinkStream::MavlinkStream(Mavlink *mavlink) :
	_mavlink(mavlink),
	_last_sent(hrt_absolute_time())
{
}

bool MavlinkStream::request_message(float, float, float, float, float, float)
{
	return send();
}

int MavlinkStream::update(hrt_abstime now, const StreamPacing &pacing)
{
	update_data();

	if (_last_sent == 0) {
		if (send()) {
			_last_sent = now;
			_first_message_sent = true;
		}

		return 0;
	}

	if (_last_sent > now) {
		return -1;   // sent ahead of schedule
	}

	const int64_t dt = (int64_t)(now - _last_sent);
	int interval = _interval;

	if (!const_rate() && pacing.rate_mult > 0.0f) {
		interval = (int)((float)interval / pacing.rate_mult);
	}

	if (interval == 0) {
		return 0;
	}

	// Up to 30 % of a loop period early; a threshold below zero sends at every pass.
	const int64_t threshold = (int64_t)interval - 3 * (int64_t)(pacing.main_loop_delay_us / 10);

	if (interval > 0 && dt <= threshold) {
		return -1;
	}

	if (!send()) {
		return -1;
	}

	if (interval > 0 && (float)dt < 1.5f * (float)interval) {
		_last_sent += (hrt_abstime)interval;   // keep a fixed cadence

	} else {
		_last_sent = now;   // after a pause no catch-up messages follow
	}

	_first_message_sent = true;
	return 0;
}

int stream_interval_of_rate(float rate_hz)
{
	if (rate_hz > 0.000001f) {
		return (int)(1000000.0f / rate_hz);
	}

	return rate_hz < 0.0f ? -1 : 0;
}

#pragma once

// Failover reporting of a barometer or magnetometer vote: when the voter
// switched away from a failed sensor, tell the operator (at most every 3 s)
// and demote the failed sensor to priority 1 so that it does not win the
// vote back at once.

#include "data_validator/DataValidatorGroup.hpp"

#include <drivers/drv_hrt.h>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>
#include <tav_platform_common/log.h>

#include <stdint.h>

namespace sensors
{

class SensorFailover
{
public:
	static constexpr hrt_abstime MESSAGE_SPACING_US = 3000000;

	// `name` is the kind ("BARO", "MAG"); `event_id` and `event_text` the
	// failure event (arguments: sensor index, failover reasons).
	SensorFailover(const char *name, uint32_t event_id, const char *event_text) :
		_name(name), _event_text(event_text), _event_id(event_id) {}

	// Checks the voter after a vote; `priority` holds the voting priorities
	// of the sensors. True when a failed sensor was demoted.
	bool Check(DataValidatorGroup &voter, uint8_t priority[], int sensor_count, orb_advert_t *mavlink_log_pub)
	{
		if (voter.failover_count() == _last_failover_count) {
			return false;
		}

		_last_failover_count = voter.failover_count();

		const uint32_t flags = voter.failover_state();
		const int index = voter.failover_index();

		if (flags == DataValidator::ERROR_FLAG_NO_ERROR || index < 0 || index >= sensor_count) {
			return false;
		}

		const hrt_abstime now = hrt_absolute_time();

		if (_last_error_message == 0 || now - _last_error_message > MESSAGE_SPACING_US) {
			mavlink_log_emergency(mavlink_log_pub, "%s #%i failed: %s%s%s%s%s!\t", _name, index,
					      (flags & DataValidator::ERROR_FLAG_NO_DATA) ? " OFF" : "",
					      (flags & DataValidator::ERROR_FLAG_STALE_DATA) ? " STALE" : "",
					      (flags & DataValidator::ERROR_FLAG_TIMEOUT) ? " TIMEOUT" : "",
					      (flags & DataValidator::ERROR_FLAG_HIGH_ERRCOUNT) ? " ERR CNT" : "",
					      (flags & DataValidator::ERROR_FLAG_HIGH_ERRDENSITY) ? " ERR DNST" : "");

			events::send<uint8_t, uint16_t>(_event_id, {events::LogLevel::Emergency, events::LogLevelInternal::Emergency},
							_event_text, static_cast<uint8_t>(index), static_cast<uint16_t>(flags));

			_last_error_message = now;
		}

		priority[index] = 1;
		return true;
	}

private:
	const char *const _name;
	const char *const _event_text;
	const uint32_t _event_id;
	unsigned _last_failover_count{0};
	hrt_abstime _last_error_message{0};
};

} // namespace sensors

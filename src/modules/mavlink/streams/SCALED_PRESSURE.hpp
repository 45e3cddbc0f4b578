// SCALED_PRESSURE: the first barometer and the differential pressure, in hPa.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <math.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/differential_pressure.h>
#include <uORB/topics/sensor_baro.h>

// Merges two sensors that publish independently into one message. News from either one triggers
// it, and the other's part comes from the last record kept in _baro or _diff. Both start zeroed,
// so a sensor that has not reported yet leaves its pressure at 0.
class MavlinkStreamScaledPressure : public MavlinkStreamOf<MavlinkStreamScaledPressure>
{
public:
	static constexpr const char *NAME = "SCALED_PRESSURE";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_SCALED_PRESSURE;
	unsigned get_size() override
	{
		return (_baro_sub.advertised() || _diff_sub.advertised()) ?
		       MAVLINK_MSG_ID_SCALED_PRESSURE_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamScaledPressure>;
	explicit MavlinkStreamScaledPressure(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		// Both are polled before the test; combining the calls with || would skip the second
		// whenever the first had news.
		const bool baro_news = stream_fields::update_newest(_baro_sub, _baro);
		const bool diff_news = _diff_sub.update(&_diff);

		if (!baro_news && !diff_news) {
			return false;
		}

		mavlink_scaled_pressure_t msg{};
		// The barometer's sample time is used once it has reported, even if the differential
		// pressure triggered this message.
		msg.time_boot_ms = (uint32_t)((_baro.timestamp != 0 ? _baro.timestamp_sample : _diff.timestamp_sample) / 1000);
		// Pa to hPa: 101325 becomes 1013.25.
		msg.press_abs = _baro.pressure * 0.01f;
		// Hundredths of a degree: 21.5 °C becomes 2150.
		msg.temperature = stream_fields::rounded<int16_t>(_baro.temperature * 100.0f);
		msg.press_diff = _diff.differential_pressure_pa * 0.01f;
		// An unknown temperature (NaN) is sent as 0, the field's "not available".
		msg.temperature_press_diff = stream_fields::rounded<int16_t>(_diff.temperature * 100.0f);
		mavlink_msg_scaled_pressure_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _baro_sub{ORB_ID(sensor_baro), 0};
	uORB::Subscription _diff_sub{ORB_ID(differential_pressure)};
	sensor_baro_s _baro{};
	differential_pressure_s _diff{};
};

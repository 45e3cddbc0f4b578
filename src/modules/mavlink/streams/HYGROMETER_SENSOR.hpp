// HYGROMETER_SENSOR: one message per hygrometer instance with a new reading.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/sensor_hygrometer.h>

// Sends the readings of up to four hygrometer instances, each in a message of its own. One call of
// send() can therefore put out several messages, and it returns true if at least one went out.
// get_size() accounts for this by multiplying the frame by the number of advertised instances.
class MavlinkStreamHygrometerSensor : public MavlinkStreamOf<MavlinkStreamHygrometerSensor>
{
public:
	static constexpr const char *NAME = "HYGROMETER_SENSOR";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_HYGROMETER_SENSOR;
	unsigned get_size() override
	{
		return (MAVLINK_MSG_ID_HYGROMETER_SENSOR_LEN + stream_fields::FRAME_OVERHEAD) * _hygrometer_subs.advertised_count();
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamHygrometerSensor>;
	explicit MavlinkStreamHygrometerSensor(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		bool sent = false;

		for (int i = 0; i < _hygrometer_subs.size(); i++) {
			sensor_hygrometer_s h;

			// The loop goes on after a hit: with news on instances 0 and 2, two messages go out,
			// with ids 0 and 2.
			if (_hygrometer_subs[i].update(&h)) {
				mavlink_hygrometer_sensor_t msg{};
				msg.id = (uint8_t)i;
				// Hundredths of a degree: 23.456 becomes 2346.
				msg.temperature = stream_fields::rounded<int16_t>(h.temperature * 100.0f);
				msg.humidity = stream_fields::rounded<uint16_t>(h.humidity);
				mavlink_msg_hygrometer_sensor_send_struct(_mavlink->get_channel(), &msg);
				sent = true;
			}
		}

		return sent;
	}

	uORB::SubscriptionMultiArray<sensor_hygrometer_s, 4> _hygrometer_subs{ORB_ID::sensor_hygrometer};
};

// Each distance sensor's latest reading, one message per instance with news.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/distance_sensor.h>

// Polls every instance of the distance topic and sends a message for each one that has a new
// record. content() converts the record, and the instance number becomes the sensor id, so a
// receiver can tell the sensors apart. Instances without news are skipped, and send() returns true
// if at least one message went out.
class MavlinkStreamDistanceSensor : public MavlinkStreamOf<MavlinkStreamDistanceSensor>
{
public:
	static constexpr const char *NAME = "DISTANCE_SENSOR";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_DISTANCE_SENSOR;
	unsigned get_size() override
	{
		// One frame for each advertised instance, the most a single call sends.
		return _sensor_subs.advertised_count() * (MAVLINK_MSG_ID_DISTANCE_SENSOR_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES);
	}

	// Metres as whole centimetres and the variance in cm², each held within its field.
	static mavlink_distance_sensor_t content(const distance_sensor_s &sensor, uint8_t instance)
	{
		using namespace mavlink_fields;
		mavlink_distance_sensor_t msg{};
		msg.time_boot_ms = time_boot_ms(sensor.timestamp);
		msg.id = instance;
		// Only ultrasound and infrared keep their type; any other value is sent as 0, which is
		// MAVLink's laser type.
		const bool known_type = sensor.type == distance_sensor_s::MAV_DISTANCE_SENSOR_ULTRASOUND
					|| sensor.type == distance_sensor_s::MAV_DISTANCE_SENSOR_INFRARED;
		msg.type = known_type ? sensor.type : 0;
		// 1.234 m goes out as 123 cm. The 16-bit field ends at 65,535 cm, or 655.35 m.
		msg.current_distance = round_to<uint16_t>(sensor.current_distance * 100.0f);
		msg.min_distance = round_to<uint16_t>(sensor.min_distance * 100.0f);
		msg.max_distance = round_to<uint16_t>(sensor.max_distance * 100.0f);
		msg.orientation = sensor.orientation;
		// Square metres become cm² with a factor of 100 * 100: 0.0004 m² gives 4. The 8-bit field
		// is full at 255 cm², or 0.0255 m².
		msg.covariance = round_to<uint8_t>(sensor.variance * 10000.0f);
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamDistanceSensor>;
	explicit MavlinkStreamDistanceSensor(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		bool sent = false;

		for (uint8_t i = 0; i < _sensor_subs.size(); i++) {
			distance_sensor_s sensor;

			if (_sensor_subs[i].update(&sensor)) {
				const mavlink_distance_sensor_t msg = content(sensor, i);
				mavlink_msg_distance_sensor_send_struct(_mavlink->get_channel(), &msg);
				sent = true;
			}
		}

		return sent;
	}

	uORB::SubscriptionMultiArray<distance_sensor_s> _sensor_subs{ORB_ID::distance_sensor};
};

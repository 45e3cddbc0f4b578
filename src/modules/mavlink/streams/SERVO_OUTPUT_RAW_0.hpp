// SERVO_OUTPUT_RAW_0 (and SERVO_OUTPUT_RAW_1 for the second output group): the output
// values of one group, on the message's port of the same number.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/actuator_outputs.h>

// Sends one instance of the actuator outputs as sixteen servo fields. PORT does double duty: it
// picks the topic instance to subscribe to and goes out as the port number, so the two cannot
// drift apart. T is the concrete stream, which adds only its name, its ID and construction.
template<class T, uint8_t PORT>
class ServoOutputRawStream : public MavlinkStreamOf<T>
{
public:
	unsigned get_size() override
	{
		return _outputs_sub.advertised() ? MAVLINK_MSG_ID_SERVO_OUTPUT_RAW_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

protected:
	explicit ServoOutputRawStream(Mavlink *mavlink) : MavlinkStreamOf<T>(mavlink) {}

private:
	bool send() override
	{
		actuator_outputs_s outputs;

		if (!_outputs_sub.update(&outputs)) {
			return false;
		}

		mavlink_servo_output_raw_t msg{};
		// The value wraps about every 71.6 minutes, when the microseconds pass 2^32.
		msg.time_usec = (uint32_t)outputs.timestamp;   // the field holds the low 32 bits
		msg.port = PORT;
		// The order is the mapping: output[0] goes to servo1_raw. There are sixteen pointers, so
		// NUM_ACTUATOR_OUTPUTS must stay 16: with a larger number the extra entries would be null
		// and the loop below would write through them.
		uint16_t *const servos[actuator_outputs_s::NUM_ACTUATOR_OUTPUTS] {
			&msg.servo1_raw, &msg.servo2_raw, &msg.servo3_raw, &msg.servo4_raw, &msg.servo5_raw, &msg.servo6_raw,
			&msg.servo7_raw, &msg.servo8_raw, &msg.servo9_raw, &msg.servo10_raw, &msg.servo11_raw, &msg.servo12_raw,
			&msg.servo13_raw, &msg.servo14_raw, &msg.servo15_raw, &msg.servo16_raw};

		for (int i = 0; i < actuator_outputs_s::NUM_ACTUATOR_OUTPUTS; i++) {
			*servos[i] = stream_fields::saturate<uint16_t>(outputs.output[i]);
		}

		mavlink_msg_servo_output_raw_send_struct(this->_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _outputs_sub{ORB_ID(actuator_outputs), PORT};
};

class MavlinkStreamServoOutputRaw0 : public ServoOutputRawStream<MavlinkStreamServoOutputRaw0, 0>
{
public:
	static constexpr const char *NAME = "SERVO_OUTPUT_RAW_0";
	// The second group's stream uses the same message ID; a receiver tells the groups apart by the
	// port field.
	static constexpr uint16_t ID = MAVLINK_MSG_ID_SERVO_OUTPUT_RAW;

private:
	friend class MavlinkStreamOf<MavlinkStreamServoOutputRaw0>;
	explicit MavlinkStreamServoOutputRaw0(Mavlink *mavlink) : ServoOutputRawStream(mavlink) {}
};

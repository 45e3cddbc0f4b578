// ACTUATOR_OUTPUT_STATUS: the values of the first output group.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/actuator_outputs.h>

// Forwards the newest record of topic instance 0 as a single message. send() takes the record from
// the subscription, copies its valid outputs into a zeroed message and passes that to the link's
// channel; with no new record it returns false and nothing goes out. get_size() is 0 until the
// topic is advertised, then one frame.
class MavlinkStreamActuatorOutputStatus : public MavlinkStreamOf<MavlinkStreamActuatorOutputStatus>
{
public:
	static constexpr const char *NAME = "ACTUATOR_OUTPUT_STATUS";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ACTUATOR_OUTPUT_STATUS;
	unsigned get_size() override
	{
		return _outputs_sub.advertised() ? MAVLINK_MSG_ID_ACTUATOR_OUTPUT_STATUS_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamActuatorOutputStatus>;
	explicit MavlinkStreamActuatorOutputStatus(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		actuator_outputs_s outputs;

		if (!_outputs_sub.update(&outputs)) {
			return false;
		}

		// Each message carries its own record's valid outputs, at most as many as the
		// record holds.
		mavlink_actuator_output_status_t msg{};
		msg.time_usec = outputs.timestamp;
		msg.active = outputs.noutputs;
		// The record's own count is clamped before it bounds the loop, so output[] is not read
		// past its end. With noutputs at 4, slots 0 to 3 are filled and the others keep the 0 of
		// the zeroed message.
		const uint32_t n = outputs.noutputs < actuator_outputs_s::NUM_ACTUATOR_OUTPUTS ?
				   outputs.noutputs : actuator_outputs_s::NUM_ACTUATOR_OUTPUTS;

		for (uint32_t i = 0; i < n; i++) {
			msg.actuator[i] = outputs.output[i];
		}

		mavlink_msg_actuator_output_status_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _outputs_sub{ORB_ID(actuator_outputs), 0};
};

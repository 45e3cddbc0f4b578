// The optical flow over its last integration interval.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_optical_flow.h>

#include <math.h>

// Sends the newest vehicle_optical_flow record once, leaving flow, gyro angles and interval as
// integrated values rather than rates. send() adds the subscription's instance as the sensor id,
// and content() does the mapping from its arguments alone.
class MavlinkStreamOpticalFlowRad : public MavlinkStreamOf<MavlinkStreamOpticalFlowRad>
{
public:
	static constexpr const char *NAME = "OPTICAL_FLOW_RAD";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_OPTICAL_FLOW_RAD;
	unsigned get_size() override
	{
		return _flow_sub.advertised() ? MAVLINK_MSG_ID_OPTICAL_FLOW_RAD_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	// An unknown distance is sent as -1.
	static mavlink_optical_flow_rad_t content(const vehicle_optical_flow_s &flow, uint8_t sensor_id)
	{
		mavlink_optical_flow_rad_t msg{};
		// Takes the time of the sample, not the time the record was published.
		msg.time_usec = flow.timestamp_sample;
		msg.sensor_id = sensor_id;
		// Needed by a receiver to turn the integrals into rates: 0.02 rad over 20000 us is 1
		// rad/s.
		msg.integration_time_us = flow.integration_timespan_us;
		msg.integrated_x = flow.pixel_flow[0];
		msg.integrated_y = flow.pixel_flow[1];
		msg.integrated_xgyro = flow.delta_angle[0];
		msg.integrated_ygyro = flow.delta_angle[1];
		msg.integrated_zgyro = flow.delta_angle[2];
		msg.quality = flow.quality;
		// Both NaN and infinity count as unknown, so a receiver gets a plain negative number to
		// test for.
		msg.distance = isfinite(flow.distance_m) ? flow.distance_m : -1.0f;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamOpticalFlowRad>;
	explicit MavlinkStreamOpticalFlowRad(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		vehicle_optical_flow_s flow;

		if (!_flow_sub.update(&flow)) {
			return false;
		}

		const mavlink_optical_flow_rad_t msg = content(flow, _flow_sub.get_instance());
		mavlink_msg_optical_flow_rad_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _flow_sub{ORB_ID(vehicle_optical_flow)};
};

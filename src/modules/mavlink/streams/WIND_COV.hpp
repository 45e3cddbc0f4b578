// The estimated wind and its horizontal variance.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/wind.h>

#include <math.h>

// Sends the wind estimate once for each new wind record that send() finds, and nothing when there
// is none. The wind topic alone triggers a message. The position topic is only read at that moment
// to supply the altitude, which content() works out from the two records.
class MavlinkStreamWindCov : public MavlinkStreamOf<MavlinkStreamWindCov>
{
public:
	static constexpr const char *NAME = "WIND_COV";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_WIND_COV;
	unsigned get_size() override
	{
		return _wind_sub.advertised() ? MAVLINK_MSG_ID_WIND_COV_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	static mavlink_wind_cov_t content(const wind_s &wind, const vehicle_local_position_s &lpos)
	{
		mavlink_wind_cov_t msg{};
		msg.time_usec = wind.timestamp;
		msg.wind_x = wind.windspeed_north;
		msg.wind_y = wind.windspeed_east;
		msg.var_horiz = wind.variance_north + wind.variance_east;
		// Here z points down from the reference altitude: ref_alt 100 and z -20 give 120 m.
		// Without a valid global reference the field is NaN.
		msg.wind_alt = lpos.z_valid && lpos.z_global ? lpos.ref_alt - lpos.z : NAN;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamWindCov>;
	explicit MavlinkStreamWindCov(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		wind_s wind;

		if (!_wind_sub.update(&wind)) {
			return false;
		}

		// Zeroed so that both valid flags read false if no position has been published.
		vehicle_local_position_s lpos{};
		_local_pos_sub.copy(&lpos);
		const mavlink_wind_cov_t msg = content(wind, lpos);
		mavlink_msg_wind_cov_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _wind_sub{ORB_ID(wind)};
	uORB::Subscription _local_pos_sub{ORB_ID(vehicle_local_position)};
};

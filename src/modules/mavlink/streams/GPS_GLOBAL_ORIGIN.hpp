// GPS_GLOBAL_ORIGIN: the global origin of the local frame, when it is set and moved.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <math.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_local_position.h>

// Sends the global reference of the local frame when it differs from the one last sent. The _ref_
// fields hold that last reference and are stored only after a message has gone out.
// request_message() sets _force, which lets an unchanged origin through.
class MavlinkStreamGpsGlobalOrigin : public MavlinkStreamOf<MavlinkStreamGpsGlobalOrigin>
{
public:
	static constexpr const char *NAME = "GPS_GLOBAL_ORIGIN";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN;
	unsigned get_size() override
	{
		return _lpos_sub.advertised() ? MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

	// The next send goes out even without news or a change of the origin.
	bool request_message(float, float, float, float, float, float) override
	{
		_force = true;
		return send();
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamGpsGlobalOrigin>;
	explicit MavlinkStreamGpsGlobalOrigin(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		vehicle_local_position_s lpos;

		// A forced send falls back on copy() to get a record that was already read. When both
		// calls fail, lpos is unset and must not be used.
		if (!(_lpos_sub.update(&lpos) || (_force && _lpos_sub.copy(&lpos)))) {
			return false;
		}

		// A forced request that stops here leaves _force set, so the next record with a full
		// global reference answers it.
		if (!lpos.xy_global || !lpos.z_global) {
			return false;
		}

		// The limits match one unit of the sent fields, 1e-7 degrees and 1 mm. Before the first
		// send the stored position is NAN and its comparisons are false, so it is the timestamp
		// that marks the first origin as moved.
		const bool moved = lpos.ref_timestamp != _ref_timestamp || fabs(lpos.ref_lat - _ref_lat) > 1e-7
				   || fabs(lpos.ref_lon - _ref_lon) > 1e-7 || fabsf(lpos.ref_alt - _ref_alt) > 0.001f;

		if (!moved && !_force) {
			return false;
		}

		mavlink_gps_global_origin_t msg{};
		msg.latitude = stream_fields::degrees_e7(lpos.ref_lat);
		msg.longitude = stream_fields::degrees_e7(lpos.ref_lon);
		msg.altitude = stream_fields::rounded<int32_t>(lpos.ref_alt * 1000.0f);
		msg.time_usec = lpos.ref_timestamp;
		mavlink_msg_gps_global_origin_send_struct(_mavlink->get_channel(), &msg);
		_ref_timestamp = lpos.ref_timestamp;
		_ref_lat = lpos.ref_lat;
		_ref_lon = lpos.ref_lon;
		_ref_alt = lpos.ref_alt;
		_force = false;
		return true;
	}

	uORB::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};
	uint64_t _ref_timestamp{0};
	double _ref_lat{NAN};
	double _ref_lon{NAN};
	float _ref_alt{NAN};
	bool _force{false};
};

// GLOBAL_POSITION_INT: position, altitudes, velocity and heading of the estimate.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <math.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/home_position.h>
#include <uORB/topics/vehicle_air_data.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_local_position.h>

// Merges the global and the local position estimate into one message of scaled integers. send()
// waits until both have news and then takes both, while home and air data are read as they stand
// and passed as null when there is no record. content() picks the altitude sources by what is
// valid.
class MavlinkStreamGlobalPositionInt : public MavlinkStreamOf<MavlinkStreamGlobalPositionInt>
{
public:
	static constexpr const char *NAME = "GLOBAL_POSITION_INT";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_GLOBAL_POSITION_INT;
	unsigned get_size() override
	{
		return _gpos_sub.advertised() ? MAVLINK_MSG_ID_GLOBAL_POSITION_INT_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

	// The message of a global and a local position, with the home position and air data
	// when there are such records.
	static mavlink_global_position_int_t content(const vehicle_global_position_s &gpos, const vehicle_local_position_s &lpos,
			const home_position_s *home, const vehicle_air_data_s *air)
	{
		using stream_fields::rounded;
		mavlink_global_position_int_t msg{};
		msg.time_boot_ms = (uint32_t)(gpos.timestamp / 1000);
		msg.lat = stream_fields::degrees_e7(gpos.lat);
		msg.lon = stream_fields::degrees_e7(gpos.lon);

		// Local z points down, so the altitude is the reference less z: ref_alt 100 m and z -20 m
		// give 120,000 mm. Without a valid global reference the barometric altitude stands in, and
		// without air data alt stays 0.
		if (lpos.z_valid && lpos.z_global) {
			msg.alt = rounded<int32_t>((lpos.ref_alt - lpos.z) * 1000.0f);

		} else if (air != nullptr) {
			msg.alt = rounded<int32_t>(air->baro_alt_meter * 1000.0f);
		}

		// Both z values are in the local frame: home at -1 m and the vehicle at -21 m give 20,000
		// mm. Without a valid local z the height comes from msg.alt, which must therefore be set
		// before this step.
		if (home != nullptr && home->valid_alt) {
			msg.relative_alt = lpos.z_valid ? rounded<int32_t>((home->z - lpos.z) * 1000.0f) :
					   rounded<int32_t>((float)msg.alt - home->alt * 1000.0f);

		} else if (lpos.z_valid) {
			// Without a home altitude the height is above the local frame's origin.
			msg.relative_alt = rounded<int32_t>(-lpos.z * 1000.0f);
		}

		// Metres per second to cm/s: 1.5 becomes 150.
		msg.vx = rounded<int16_t>(lpos.vx * 100.0f);
		msg.vy = rounded<int16_t>(lpos.vy * 100.0f);
		msg.vz = rounded<int16_t>(lpos.vz * 100.0f);
		// UINT16_MAX: heading unknown.
		msg.hdg = isfinite(lpos.heading) ? stream_fields::centidegrees_2pi(lpos.heading) : UINT16_MAX;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamGlobalPositionInt>;
	explicit MavlinkStreamGlobalPositionInt(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		// updated() only looks and leaves the news pending. Calling update() here would use up one
		// topic's news while the other had none, and the pair would then have to wait for another
		// record.
		if (!_gpos_sub.updated() || !_lpos_sub.updated()) {
			return false;
		}

		vehicle_global_position_s gpos{};
		vehicle_local_position_s lpos{};
		home_position_s home;
		vehicle_air_data_s air;
		_gpos_sub.update(&gpos);
		_lpos_sub.update(&lpos);
		const bool have_home = _home_sub.copy(&home);
		const bool have_air = _air_sub.copy(&air);
		const mavlink_global_position_int_t msg = content(gpos, lpos, have_home ? &home : nullptr, have_air ? &air : nullptr);
		mavlink_msg_global_position_int_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _gpos_sub{ORB_ID(vehicle_global_position)};
	uORB::Subscription _lpos_sub{ORB_ID(vehicle_local_position)};
	uORB::Subscription _home_sub{ORB_ID(home_position)};
	uORB::Subscription _air_sub{ORB_ID(vehicle_air_data)};
};

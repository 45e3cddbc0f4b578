// The simulation's true state, for hardware-in-the-loop set-ups that check it.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_local_position.h>

// Merges four ground-truth topics, the attitude, the angular velocity and the global and local
// positions, into one message. News on one of them is enough: send() looks at all four, latest()
// then reads each, and content() converts the units. A topic that has no record yet contributes
// zeros. The message is counted in the size once the attitude or the global position is
// advertised.
class MavlinkStreamHilStateQuaternion : public MavlinkStreamOf<MavlinkStreamHilStateQuaternion>
{
public:
	static constexpr const char *NAME = "HIL_STATE_QUATERNION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_HIL_STATE_QUATERNION;
	unsigned get_size() override
	{
		return _att_sub.advertised() || _gpos_sub.advertised() ? MAVLINK_MSG_ID_HIL_STATE_QUATERNION_LEN
		       + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	// Speeds in cm/s and accelerations in mG (the local acceleration over standard gravity),
	// each held within its 16-bit field.
	static mavlink_hil_state_quaternion_t content(const vehicle_attitude_s &att, const vehicle_angular_velocity_s &rates,
			const vehicle_global_position_s &gpos, const vehicle_local_position_s &lpos)
	{
		using namespace mavlink_fields;
		// An acceleration of 9.80665 m/s^2 becomes 1000 mG, so the 16-bit field reaches to about
		// 321 m/s^2.
		constexpr float MG_PER_M_S2 = 1000.0f / 9.80665f;
		mavlink_hil_state_quaternion_t msg{};
		msg.time_usec = att.timestamp;

		for (int i = 0; i < 4; i++) {
			msg.attitude_quaternion[i] = att.q[i];
		}

		msg.rollspeed = rates.xyz[0];
		msg.pitchspeed = rates.xyz[1];
		msg.yawspeed = rates.xyz[2];
		// The literal 1e7 makes the product a double. A latitude of 47.3977419 degrees becomes
		// 473,977,419, which has more digits than a float's 24-bit mantissa can hold.
		msg.lat = round_to<int32_t>(gpos.lat * 1e7);
		msg.lon = round_to<int32_t>(gpos.lon * 1e7);
		msg.alt = round_to<int32_t>(gpos.alt * 1000.0f);
		msg.vx = round_to<int16_t>(lpos.vx * 100.0f);
		msg.vy = round_to<int16_t>(lpos.vy * 100.0f);
		msg.vz = round_to<int16_t>(lpos.vz * 100.0f);
		msg.xacc = round_to<int16_t>(lpos.ax * MG_PER_M_S2);
		msg.yacc = round_to<int16_t>(lpos.ay * MG_PER_M_S2);
		msg.zacc = round_to<int16_t>(lpos.az * MG_PER_M_S2);
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamHilStateQuaternion>;
	explicit MavlinkStreamHilStateQuaternion(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	// Fills record with the newest data, whether or not it was read before. Both calls can fail on
	// a topic without a record, so the caller must pass in an initialised one.
	static void latest(uORB::Subscription &sub, void *record)
	{
		if (!sub.update(record)) {
			sub.copy(record);
		}
	}

	bool send() override
	{
		// Every subscription takes its news, so that one update sends once.
		bool updated = _att_sub.updated();
		// The call stands to the left of the ||, so it runs even when an earlier topic had news;
		// the other way round it would be skipped.
		updated = _rates_sub.updated() || updated;
		updated = _gpos_sub.updated() || updated;
		updated = _lpos_sub.updated() || updated;

		if (!updated) {
			return false;
		}

		vehicle_attitude_s att{};
		vehicle_angular_velocity_s rates{};
		vehicle_global_position_s gpos{};
		vehicle_local_position_s lpos{};
		// All four are read, not just the one with news, and reading marks a record as seen. If
		// attitude and rates are both new, one message carries both and the next call finds
		// nothing; an unread record would trigger a second message.
		latest(_att_sub, &att);
		latest(_rates_sub, &rates);
		latest(_gpos_sub, &gpos);
		latest(_lpos_sub, &lpos);
		const mavlink_hil_state_quaternion_t msg = content(att, rates, gpos, lpos);
		mavlink_msg_hil_state_quaternion_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _att_sub{ORB_ID(vehicle_attitude_groundtruth)};
	uORB::Subscription _rates_sub{ORB_ID(vehicle_angular_velocity_groundtruth)};
	uORB::Subscription _gpos_sub{ORB_ID(vehicle_global_position_groundtruth)};
	uORB::Subscription _lpos_sub{ORB_ID(vehicle_local_position_groundtruth)};
};

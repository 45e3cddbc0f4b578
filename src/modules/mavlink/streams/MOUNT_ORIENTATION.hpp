// The gimbal mount's attitude relative to the vehicle, and its yaw over north.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <matrix/math.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/mount_orientation.h>
#include <uORB/topics/vehicle_local_position.h>

// A new mount_orientation record triggers the message; the local position only lends its heading
// and never triggers one. send() gathers both records and content() converts them from radians to
// degrees without touching any stream state.
class MavlinkStreamMountOrientation : public MavlinkStreamOf<MavlinkStreamMountOrientation>
{
public:
	static constexpr const char *NAME = "MOUNT_ORIENTATION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_MOUNT_ORIENTATION;
	unsigned get_size() override
	{
		return _mount_sub.advertised() ? MAVLINK_MSG_ID_MOUNT_ORIENTATION_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	static mavlink_mount_orientation_t content(const mount_orientation_s &mount, const vehicle_local_position_s &lpos)
	{
		using mavlink_fields::RAD_TO_DEG;
		mavlink_mount_orientation_t msg{};
		msg.time_boot_ms = mavlink_fields::time_boot_ms(mount.timestamp);
		msg.roll = mount.attitude_euler_angle[0] * RAD_TO_DEG;
		msg.pitch = mount.attitude_euler_angle[1] * RAD_TO_DEG;
		msg.yaw = mount.attitude_euler_angle[2] * RAD_TO_DEG;
		// The sum is wrapped into 0 to 2 pi while still in radians, the unit wrap_2pi works in. A
		// heading of 6.0 with a mount yaw of 1.0 gives 7.0, wrapped to about 0.717, which is sent
		// as about 41 degrees.
		msg.yaw_absolute = matrix::wrap_2pi(lpos.heading + mount.attitude_euler_angle[2]) * RAD_TO_DEG;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamMountOrientation>;
	explicit MavlinkStreamMountOrientation(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		mount_orientation_s mount;

		if (!_mount_sub.update(&mount)) {
			return false;
		}

		// Zeroed first, so that content() reads a defined heading of 0 before a local position has
		// been published.
		vehicle_local_position_s lpos{};
		_local_pos_sub.copy(&lpos);
		const mavlink_mount_orientation_t msg = content(mount, lpos);
		mavlink_msg_mount_orientation_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _mount_sub{ORB_ID(mount_orientation)};
	uORB::Subscription _local_pos_sub{ORB_ID(vehicle_local_position)};
};

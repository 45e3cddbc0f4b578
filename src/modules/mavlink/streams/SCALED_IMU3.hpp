// SCALED_IMU3: SCALED_IMU of IMU instance 2.
#pragma once

#include "SCALED_IMU.hpp"

#include <string.h>

// Binds the shared IMU stream to instance 2 and sends its content under the SCALED_IMU3 message.
class MavlinkStreamScaledImu3 : public ScaledImuStream<MavlinkStreamScaledImu3, 2>
{
public:
	static constexpr const char *NAME = "SCALED_IMU3";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_SCALED_IMU3;

	static void send_message(mavlink_channel_t channel, const mavlink_scaled_imu_t &content)
	{
		// Stops the build if the structs come to differ in size; the byte copy below also needs
		// the same field order and types.
		static_assert(sizeof(mavlink_scaled_imu3_t) == sizeof(mavlink_scaled_imu_t), "the same fields");
		mavlink_scaled_imu3_t msg;
		memcpy(&msg, &content, sizeof(msg));
		mavlink_msg_scaled_imu3_send_struct(channel, &msg);
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamScaledImu3>;
	explicit MavlinkStreamScaledImu3(Mavlink *mavlink) : ScaledImuStream(mavlink) {}
};

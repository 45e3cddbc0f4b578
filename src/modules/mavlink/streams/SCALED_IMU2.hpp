// SCALED_IMU2: SCALED_IMU of IMU instance 1.
#pragma once

#include "SCALED_IMU.hpp"

#include <string.h>

// Binds the shared IMU stream to instance 1 and sends its content under the SCALED_IMU2 message.
class MavlinkStreamScaledImu2 : public ScaledImuStream<MavlinkStreamScaledImu2, 1>
{
public:
	static constexpr const char *NAME = "SCALED_IMU2";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_SCALED_IMU2;

	static void send_message(mavlink_channel_t channel, const mavlink_scaled_imu_t &content)
	{
		static_assert(sizeof(mavlink_scaled_imu2_t) == sizeof(mavlink_scaled_imu_t), "the same fields");
		mavlink_scaled_imu2_t msg;
		// Copies the bytes as they are, so the two structs must also agree in the order and types
		// of their fields; the assert compares only their sizes.
		memcpy(&msg, &content, sizeof(msg));
		mavlink_msg_scaled_imu2_send_struct(channel, &msg);
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamScaledImu2>;
	explicit MavlinkStreamScaledImu2(Mavlink *mavlink) : ScaledImuStream(mavlink) {}
};

// SERVO_OUTPUT_RAW_1: SERVO_OUTPUT_RAW of the second output group, on port 1.
#pragma once

#include "SERVO_OUTPUT_RAW_0.hpp"

// Binds the shared servo output stream to instance 1, which is also the port number it sends.
class MavlinkStreamServoOutputRaw1 : public ServoOutputRawStream<MavlinkStreamServoOutputRaw1, 1>
{
public:
	static constexpr const char *NAME = "SERVO_OUTPUT_RAW_1";
	// The same ID as the first group's stream, so only NAME tells the two streams apart.
	static constexpr uint16_t ID = MAVLINK_MSG_ID_SERVO_OUTPUT_RAW;

private:
	friend class MavlinkStreamOf<MavlinkStreamServoOutputRaw1>;
	explicit MavlinkStreamServoOutputRaw1(Mavlink *mavlink) : ServoOutputRawStream(mavlink) {}
};

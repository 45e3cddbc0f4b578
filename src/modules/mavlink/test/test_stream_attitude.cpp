// The attitude streams on a link: when they send and what they carry.

#include "stream_test.h"

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_status.h>

namespace
{

using mavlink_stream_test::publish;

// Runs the attitude streams on a test link and checks the messages that come out. A test starts a
// stream by name, publishes the fixed attitude and rates below, and reads back what run()
// collected. The expected values repeat the numbers in publish_attitude(), so the two must change
// together. Both records are needed for a sample: the angles come from one, the turn rates from
// the other.
class AttitudeStreams : public mavlink_stream_test::StreamTest
{
protected:
	// An attitude of roll 0.1, pitch -0.2, yaw 3.0 rad, turning at (0.5, -0.25, 1.5) rad/s.
	static void publish_attitude()
	{
		vehicle_angular_velocity_s rates{};
		rates.timestamp = hrt_absolute_time();
		rates.xyz[0] = 0.5f;
		rates.xyz[1] = -0.25f;
		rates.xyz[2] = 1.5f;
		publish(ORB_ID(vehicle_angular_velocity), rates);
		vehicle_attitude_s att{};
		att.timestamp = hrt_absolute_time();
		// The topic carries a quaternion, so the Euler angles are converted here and the ATTITUDE
		// test gets them back by the reverse conversion.
		matrix::Quatf(matrix::Eulerf(0.1f, -0.2f, 3.0f)).copyTo(att.q);
		publish(ORB_ID(vehicle_attitude), att);
	}
};

TEST_F(AttitudeStreams, AttitudeSendsEachSampleOnceInDegreesOfTheQuaternion)
{
	publish_attitude();
	// The clock counts microseconds and the message milliseconds.
	const hrt_abstime sample_ms = hrt_absolute_time() / 1000;
	stream("ATTITUDE");
	const auto msgs = run(100000, MAVLINK_MSG_ID_ATTITUDE, mavlink_msg_attitude_decode);
	// An assert, because msgs[0] is read next and an empty vector has no such element.
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].time_boot_ms, sample_ms);
	// The expected angles are in radians. They have been through a quaternion and back, hence the
	// tolerance; the rates below are compared exactly.
	EXPECT_NEAR(msgs[0].roll, 0.1f, 1e-5f);
	EXPECT_NEAR(msgs[0].pitch, -0.2f, 1e-5f);
	EXPECT_NEAR(msgs[0].yaw, 3.0f, 1e-5f);
	EXPECT_EQ(msgs[0].rollspeed, 0.5f);
	EXPECT_EQ(msgs[0].pitchspeed, -0.25f);
	EXPECT_EQ(msgs[0].yawspeed, 1.5f);

	// No new sample: nothing more; a new one: one more.
	EXPECT_TRUE(run(100000, MAVLINK_MSG_ID_ATTITUDE).empty());
	publish_attitude();
	EXPECT_EQ(run(100000, MAVLINK_MSG_ID_ATTITUDE).size(), 1u);
}

TEST_F(AttitudeStreams, QuaternionOffsetOnlyForATailsitterInFixedWingFlight)
{
	struct Case {
		const char *name;
		bool tailsitter;
		uint8_t vehicle_type;
		bool offset;
	};
	const Case cases[] = {
		{"multicopter", false, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false},
		{"tailsitter hovering", true, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, false},
		{"plane", false, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, false},
		{"tailsitter in forward flight", true, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, true},
	};
	stream("ATTITUDE_QUATERNION");
	// Drains what is already on the topic, so that the first case below counts just its own
	// sample.
	run(100000, MAVLINK_MSG_ID_ATTITUDE_QUATERNION);   // an earlier test's attitude

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vehicle_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.is_vtol_tailsitter = c.tailsitter;
		status.vehicle_type = c.vehicle_type;
		// The status goes out ahead of the attitude, so that it is in place when the new sample is
		// sent.
		publish(ORB_ID(vehicle_status), status);
		publish_attitude();
		const auto msgs = run(100000, MAVLINK_MSG_ID_ATTITUDE_QUATERNION, mavlink_msg_attitude_quaternion_decode);
		ASSERT_EQ(msgs.size(), 1u);
		const matrix::Quatf q(matrix::Eulerf(0.1f, -0.2f, 3.0f));
		EXPECT_EQ(msgs[0].q1, q(0));
		EXPECT_EQ(msgs[0].q4, q(3));
		EXPECT_EQ(msgs[0].yawspeed, 1.5f);
		// Pitch -90°: (cos 45°, 0, -sin 45°, 0).
		EXPECT_NEAR(msgs[0].repr_offset_q[0], c.offset ? 0.70710678f : 0.0f, 1e-6f);
		// Element 2 is the y part, the pitch axis. Without an offset the field is all zeros, not
		// the identity (1, 0, 0, 0).
		EXPECT_NEAR(msgs[0].repr_offset_q[2], c.offset ? -0.70710678f : 0.0f, 1e-6f);
	}
}

} // namespace

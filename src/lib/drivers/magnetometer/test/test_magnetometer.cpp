// The magnetometer publisher: lazy topic, rotation, scale and the record.

#include <lib/drivers/magnetometer/TAVMagnetometer.hpp>

#include <emulation/clock.h>
#include <uORB/Subscription.hpp>
#include <uORB/uORB.h>
#include <uORB/uORBManager.hpp>

#include <gtest/gtest.h>
#include <tav_test/topic_bus.h>

#include <cmath>

namespace
{

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BusEnvironment());

// Constructing the publisher must not advertise the topic; instance 0 appears only with the first
// update.
TEST(MagnetometerTest, TopicIsTakenAtTheFirstSample)
{
	emu::clock_advance(500);
	TAVMagnetometer mag(0x00430109, ROTATION_NONE);
	EXPECT_EQ(mag.get_instance(), -1);
	uORB::Subscription sub(ORB_ID(sensor_mag), 0);
	EXPECT_FALSE(sub.advertised());

	mag.update(400, 1.f, 2.f, 3.f);
	EXPECT_EQ(mag.get_instance(), 0);
	ASSERT_TRUE(sub.advertised());
	EXPECT_EQ(uORB::Manager::orb_get_queue_size(sub.get_node()), 4);
}

TEST(MagnetometerTest, SampleIsRotatedScaledAndStamped)
{
	// The expected values follow from rotating first and scaling after: a yaw of 90 degrees maps
	// (x, y, z) to (-y, x, z), so (100, 200, 300) becomes (-200, 100, 300) counts and then (-0.2,
	// 0.1, 0.3) gauss.
	struct Case {
		Rotation rotation;
		float x, y, z;      // expected, gauss
	};
	// Raw (100, 200, 300) counts at 0.001 gauss.
	const Case cases[] = {
		{ROTATION_NONE, 0.1f, 0.2f, 0.3f},
		{ROTATION_YAW_90, -0.2f, 0.1f, 0.3f},
		{ROTATION_ROLL_180, 0.1f, -0.2f, -0.3f},
		{ROTATION_PITCH_90, 0.3f, 0.2f, -0.1f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.rotation));
		emu::clock_advance(1000);
		// The publisher lives for one pass and unadvertises at its end, which lets the next pass
		// take instance 0 again.
		TAVMagnetometer mag(0x00430109, c.rotation);
		mag.set_device_type(0x44);
		mag.set_scale(0.001f);
		mag.set_temperature(21.f);
		mag.set_error_count(2);
		// A reused instance still holds its last publisher's records:
		// advertise with a first sample, then read from there on.
		mag.update(1, 0.f, 0.f, 0.f);
		uORB::Subscription sub(ORB_ID(sensor_mag), 0);
		sensor_mag_s skip;

		// Empties the queue, so the next successful read can only be the sample stamped 777.
		while (sub.update(&skip)) {}

		mag.update(777, 100.f, 200.f, 300.f);
		sensor_mag_s r{};
		ASSERT_TRUE(sub.update(&r));
		EXPECT_EQ(r.timestamp_sample, 777u);
		// Exact equality needs the clock to stand still between the publish and this check.
		EXPECT_EQ(r.timestamp, hrt_absolute_time());
		EXPECT_EQ(r.device_id, 0x00440109u);
		EXPECT_NEAR(r.x, c.x, 1e-6f);
		EXPECT_NEAR(r.y, c.y, 1e-6f);
		EXPECT_NEAR(r.z, c.z, 1e-6f);
		EXPECT_EQ(r.temperature, 21.f);
		EXPECT_EQ(r.error_count, 2u);
	}

	// Temperature is unknown until set.
	TAVMagnetometer mag(1);
	// This first sample, like the one in the loop, only advertises the topic; the sample stamped 2
	// is the one examined.
	mag.update(1, 0.f, 0.f, 0.f);
	uORB::Subscription sub(ORB_ID(sensor_mag), 0);
	sensor_mag_s r{};

	while (sub.update(&r)) {}

	mag.update(2, 0.f, 0.f, 0.f);
	ASSERT_TRUE(sub.update(&r));
	EXPECT_EQ(r.timestamp_sample, 2u);
	// NaN compares unequal even to itself, hence isnan.
	EXPECT_TRUE(std::isnan(r.temperature));
}

} // namespace

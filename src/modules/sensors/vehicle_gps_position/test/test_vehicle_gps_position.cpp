// The GPS work item on an in-process board, on the simulated clock: the test
// publishes sensor_gps instances 0 and 1 as two receiver drivers would and
// reads vehicle_gps_position from the message bus.

#include "two_receivers.h"

#include <vehicle_gps_position/VehicleGPSPosition.hpp>

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/PublicationMulti.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/sensor_gps.h>

#include <gtest/gtest.h>
#include <tav_test/bare_board.h>
#include <tav_test/stdout_capture.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

using namespace two_receivers;

::testing::Environment *const g_board =
	::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("vehicle_gps_position", true));

// The two receivers' topic instances, advertised once for the whole program.
struct ReceiverTopics {
	uORB::PublicationMulti<sensor_gps_s> gps[2] {uORB::PublicationMulti<sensor_gps_s>{ORB_ID(sensor_gps)},
		uORB::PublicationMulti<sensor_gps_s>{ORB_ID(sensor_gps)}};
};

ReceiverTopics *g_topics = nullptr;

class ReceiverTopicsEnvironment : public ::testing::Environment
{
public:
	void SetUp() override
	{
		g_topics = new ReceiverTopics();

		for (int i = 0; i < 2; i++) {
			ASSERT_TRUE(g_topics->gps[i].advertise());
			ASSERT_EQ(g_topics->gps[i].get_instance(), i);
		}
	}

	void TearDown() override { delete g_topics; }
};

::testing::Environment *const g_topics_env = ::testing::AddGlobalTestEnvironment(new ReceiverTopicsEnvironment());

void set_param(const char *name, int32_t value, bool notify = false)
{
	const param_t p = param_find(name);
	ASSERT_EQ(notify ? param_set(p, &value) : param_set_no_notification(p, &value), 0) << name;
}

// A: 3D fix, 8 satellites, accurate; B: 3D fix, 12 satellites, less
// accurate (B's blend weight 0.5 / 3).
sensor_gps_s receiver_solution(int receiver, hrt_abstime t)
{
	return receiver == 0 ? solution(A, 3, GOOD, t) : solution(B, 3, FAIR, t);
}

class VehicleGpsPositionTest : public ::testing::Test
{
protected:
	void SetUp() override { begin_case(); }
	void TearDown() override { end_case(); }

	// What earlier cases published is older than the receivers' time-out.
	void begin_case() { emu::clock_run_until(hrt_absolute_time() + 5000000); }

	void end_case()
	{
		_item.reset();
		param_reset_all();
		emu::clock_settle();
		_records.clear();
	}

	// With `receivers_running` both receivers have a solution before the
	// item starts, as when the drivers started first.
	void start(bool receivers_running = true)
	{
		if (receivers_running) {
			publish(0);
			publish(1);
		}

		_item = std::make_unique<sensors::VehicleGPSPosition>();
		ASSERT_TRUE(_item->Start());
		emu::clock_settle();
		sensor_gps_s stale;

		while (_output.update(&stale)) {}
	}

	void publish(int receiver)
	{
		g_topics->gps[receiver].publish(receiver_solution(receiver, hrt_absolute_time()));
	}

	// Both receivers at 10 Hz for `duration_us`, collecting the output.
	void stream(uint64_t duration_us)
	{
		const hrt_abstime end = hrt_absolute_time() + duration_us;

		while (hrt_absolute_time() + 100000 <= end) {
			emu::clock_run_until(hrt_absolute_time() + 100000);
			publish(0);
			publish(1);
			emu::clock_run_until(hrt_absolute_time() + 1000);
			collect();
		}
	}

	void collect()
	{
		sensor_gps_s r;

		while (_output.update(&r)) {
			_records.push_back(r);
		}
	}

	std::unique_ptr<sensors::VehicleGPSPosition> _item;
	uORB::Subscription _output{ORB_ID(vehicle_gps_position)};
	std::vector<sensor_gps_s> _records;
};

// Without blending only receiver 0 wakes the item at first: the second
// receiver's first solution is taken by the next periodic run, after that
// each of its solutions wakes the item. (Receiver 1 must not have published
// before: any solution it gave would register its wake-up at the start.)
TEST_F(VehicleGpsPositionTest, SecondReceiverWakesTheItemOnceItHasPublished)
{
	struct Case {
		int32_t mask;
		bool first_at_once;
	} const cases[] = {{0, false}, {7, true}};

	uORB::Subscription receiver1{ORB_ID(sensor_gps), 1};
	sensor_gps_s none;
	ASSERT_FALSE(receiver1.copy(&none)) << "runs before anything publishes receiver 1";

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "SENS_GPS_MASK " << c.mask);
		begin_case();
		set_param("SENS_GPS_MASK", c.mask);
		start(false);

		const hrt_abstime started = hrt_absolute_time();
		emu::clock_run_until(started + 10000);
		publish(1);
		emu::clock_run_until(hrt_absolute_time() + 1000);
		collect();
		EXPECT_EQ(_records.size(), c.first_at_once ? 1u : 0u);

		// The periodic run 300 ms after the start picks it up in any case.
		emu::clock_run_until(started + 301000);
		collect();
		ASSERT_EQ(_records.size(), 1u);
		EXPECT_EQ(_records.back().device_id, B.device_id);

		emu::clock_run_until(started + 400000);
		publish(1);
		emu::clock_run_until(hrt_absolute_time() + 1000);
		collect();
		EXPECT_EQ(_records.size(), 2u);

		end_case();
	}
}

TEST_F(VehicleGpsPositionTest, OutputFollowsTheSelectionParameters)
{
	struct Case {
		int32_t mask;
		int32_t primary;
		uint32_t device_id;   // 0: the blend
	} const cases[] = {
		{7, 0, 0},
		{2, 1, 0},
		{0, -1, B.device_id},    // equal fix: more satellites
		{0, 0, A.device_id},     // equal fix: the primary
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "SENS_GPS_MASK " << c.mask << " SENS_GPS_PRIME " << c.primary);
		begin_case();
		set_param("SENS_GPS_MASK", c.mask);
		set_param("SENS_GPS_PRIME", c.primary);
		start();
		stream(1000000);

		ASSERT_GE(_records.size(), 9u);
		const sensor_gps_s &last = _records.back();
		EXPECT_EQ(last.device_id, c.device_id);

		if (c.device_id == 0) {
			// B's weight: all kinds (0.2 + 0.1 + 0.2) / 3, horizontal only 0.1.
			const Point expected = between_a_and_b((c.mask == 7) ? 0.5 / 3.0 : 0.1);
			EXPECT_NEAR(last.lat, expected.lat, 1.5);
			EXPECT_NEAR(last.lon, expected.lon, 1.5);
			EXPECT_NEAR(last.alt, expected.alt, 1.5);

		} else {
			EXPECT_EQ(last.lat, c.device_id == A.device_id ? A.lat : B.lat);
		}

		end_case();
	}
}

TEST_F(VehicleGpsPositionTest, ParameterChangeSwitchesBlendingOff)
{
	start();
	stream(1000000);
	ASSERT_FALSE(_records.empty());
	EXPECT_EQ(_records.back().device_id, 0u);

	set_param("SENS_GPS_PRIME", -1, true);
	set_param("SENS_GPS_MASK", 0, true);
	_records.clear();
	stream(1500000);

	ASSERT_FALSE(_records.empty());
	EXPECT_EQ(_records.back().device_id, B.device_id);
}

TEST_F(VehicleGpsPositionTest, StatusNamesTheSelectionAndStopEndsTheOutput)
{
	start();
	stream(500000);

	{
		tav_test::StdoutCapture capture;
		_item->PrintStatus();
		const std::string text = capture.text();
		EXPECT_EQ(text.substr(0, text.find('\n') + 1), "[vehicle_gps_position] selected GPS: 2\n");
		EXPECT_NE(text.find("vehicle_gps_position: cycle"), std::string::npos) << text;
	}

	_item->Stop();
	_records.clear();
	stream(1000000);
	EXPECT_TRUE(_records.empty());
}

} // namespace

// The status streams on a link: system status, batteries, estimator, vibration, time,
// the return time estimate and the outputs for a simulator.

#include "stream_test.h"

#include <drivers/drv_hrt.h>
#include <uORB/topics/actuator_outputs.h>
#include <uORB/topics/battery_status.h>
#include <uORB/topics/cpuload.h>
#include <uORB/topics/estimator_selector_status.h>
#include <uORB/topics/estimator_status.h>
#include <uORB/topics/health_report.h>
#include <uORB/topics/rtl_time_estimate.h>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_imu_status.h>
#include <uORB/topics/vehicle_status.h>

#include <cmath>
#include <ctime>

namespace
{

using mavlink_stream_test::publish;

// Tests of what a link sends for the vehicle's status topics. Each test publishes uORB records,
// turns on one stream with stream(), lets the link work for a number of microseconds with run(),
// and compares the decoded messages with expected values. A topic keeps its last record after a
// test ends, so a test may find data that an earlier one published; some drain it first or allow
// for extra messages. A call of run() returns just the messages of its own span, which is how the
// tests show that nothing is sent without new data.
class StatusStreams : public mavlink_stream_test::StreamTest
{
protected:
	// Builds a plausible record in which the tests vary the connection, charge and voltage. The
	// current of 12.34 A is what later shows up as 1234 in the messages, in hundredths of an
	// ampere. Temperature and remaining time start as NaN, so a test that checks them as numbers
	// must fill them in first.
	static battery_status_s battery(bool connected, float remaining, float volts = 16.0f)
	{
		battery_status_s b{};
		b.timestamp = hrt_absolute_time();
		b.connected = connected;
		b.remaining = remaining;
		b.voltage_filtered_v = volts;
		b.current_filtered_a = 12.34f;
		b.id = 1;
		b.temperature = NAN;
		b.time_remaining_s = NAN;
		return b;
	}
};

// Health component bits of the report.
constexpr uint64_t ABSOLUTE_PRESSURE = 1ull << 1, GPS = 1ull << 3, BATTERY = 1ull << 11, PARACHUTE = 1ull << 26,
		   MAGNETOMETER = 1ull << 27, ACCEL = 1ull << 28, GYRO = 1ull << 29;

TEST_F(StatusStreams, SysStatusSensorBitsFollowTheHealthReport)
{
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.nav_state = vehicle_status_s::NAVIGATION_STATE_POSCTL;
	publish(ORB_ID(vehicle_status), status);
	health_report_s health{};
	health.timestamp = hrt_absolute_time();
	// The bit index is the navigation state itself. With just the position control bit set, arming
	// counts as possible in that one mode, which is also the mode published above.
	health.can_arm_mode_flags = 1ull << vehicle_status_s::NAVIGATION_STATE_POSCTL;
	health.health_is_present_flags = ACCEL | GYRO | GPS | ABSOLUTE_PRESSURE | PARACHUTE;
	health.health_warning_flags = GPS;                  // present, unhealthy
	// The magnetometer is reported through the arming check alone and is missing from the present
	// flags. It must still appear among the enabled sensors below, and lose its healthy bit.
	health.arming_check_error_flags = MAGNETOMETER;     // not present, unhealthy
	health.health_error_flags = PARACHUTE;
	publish(ORB_ID(health_report), health);
	stream("SYS_STATUS");
	const auto msgs = run(50000, MAVLINK_MSG_ID_SYS_STATUS, mavlink_msg_sys_status_decode);
	// A fatal check, because msgs[0] below must not be read from an empty result.
	ASSERT_EQ(msgs.size(), 1u);
	const mavlink_sys_status_t &m = msgs[0];
	const uint32_t present = MAV_SYS_STATUS_SENSOR_3D_ACCEL | MAV_SYS_STATUS_SENSOR_3D_GYRO | MAV_SYS_STATUS_SENSOR_GPS
				 | MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE;
	EXPECT_EQ(m.onboard_control_sensors_present, present);
	EXPECT_EQ(m.onboard_control_sensors_enabled, present | MAV_SYS_STATUS_SENSOR_3D_MAG);
	// Every listed component without a fault counts as healthy, present or not.
	const uint32_t listed = MAV_SYS_STATUS_SENSOR_BATTERY | MAV_SYS_STATUS_SENSOR_MOTOR_OUTPUTS
				| MAV_SYS_STATUS_OBSTACLE_AVOIDANCE | MAV_SYS_STATUS_SENSOR_3D_ACCEL | MAV_SYS_STATUS_SENSOR_3D_GYRO
				| MAV_SYS_STATUS_SENSOR_3D_MAG | MAV_SYS_STATUS_SENSOR_GPS | MAV_SYS_STATUS_SENSOR_RC_RECEIVER
				| MAV_SYS_STATUS_AHRS | MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE
				| MAV_SYS_STATUS_SENSOR_DIFFERENTIAL_PRESSURE;
	EXPECT_EQ(m.onboard_control_sensors_health,
		  MAV_SYS_STATUS_PREARM_CHECK | (listed & ~(MAV_SYS_STATUS_SENSOR_GPS | MAV_SYS_STATUS_SENSOR_3D_MAG)));
	// The parachute has its bit in the extended words, so it is absent from the three ordinary
	// masks above. Its error leaves it present and enabled here while the extended health word
	// drops to zero.
	EXPECT_EQ(m.onboard_control_sensors_present_extended, (uint32_t)MAV_SYS_STATUS_RECOVERY_SYSTEM);
	EXPECT_EQ(m.onboard_control_sensors_enabled_extended, (uint32_t)MAV_SYS_STATUS_RECOVERY_SYSTEM);
	EXPECT_EQ(m.onboard_control_sensors_health_extended, 0u);

	// Arming is not possible in the mode flown now: no pre-arm bit.
	status.nav_state = vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION;
	// The health report is not published again, so the mask of modes that allow arming still holds
	// position control alone. The bit can therefore vanish only through the new navigation state.
	publish(ORB_ID(vehicle_status), status);
	const auto later = run(50000, MAVLINK_MSG_ID_SYS_STATUS, mavlink_msg_sys_status_decode);
	ASSERT_EQ(later.size(), 1u);
	EXPECT_EQ(later[0].onboard_control_sensors_health & MAV_SYS_STATUS_PREARM_CHECK, 0u);
}

TEST_F(StatusStreams, SysStatusReportsTheWeakestConnectedBattery)
{
	struct Case {
		const char *name;
		battery_status_s batteries[3];
		uint16_t voltage;
		int16_t current;
		int8_t remaining;
	};
	// In the first row the charges are 0.8, 0.421 and 0.6, so instance 1 is chosen: 15.5 V becomes
	// 15500 mV, 12.34 A becomes 1234, and 42.1 percent is rounded up to 43. In the 70 V row 70000
	// does not fit 16 bits, and the result stops at 65534 because 65535 is the value for an
	// unknown voltage.
	const Case cases[] = {
		{"the lowest charge", {battery(true, 0.8f, 16.0f), battery(true, 0.421f, 15.5f), battery(true, 0.6f)}, 15500, 1234, 43},
		{"a tie keeps the lower instance", {battery(true, 0.5f, 16.1f), battery(true, 0.5f, 15.0f), battery(false, 0.1f)}, 16100, 1234, 50},
		{"a disconnected one does not count", {battery(false, 0.1f), battery(true, 0.9f, 12.0f), battery(false, 0.0f)}, 12000, 1234, 90},
		{"none connected", {battery(false, 0.5f), battery(false, 0.5f), battery(false, 0.5f)}, UINT16_MAX, -1, -1},
		{"70 V stays below the unknown value", {battery(true, 1.0f, 70.0f), battery(false, 0.5f), battery(false, 0.5f)}, 65534, 1234, 100},
		{"a charge the battery cannot tell", {battery(true, -1.0f, 16.0f), battery(false, 0.5f), battery(false, 0.5f)}, 16000, 1234, -1},
	};
	cpuload_s load{};
	load.timestamp = hrt_absolute_time();
	// The load is sent in thousandths, so 0.255 becomes 255. It is published once and must come
	// back in each case, although just the batteries are renewed.
	load.load = 0.255f;
	publish(ORB_ID(cpuload), load);
	stream("SYS_STATUS");

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);

		// Renewing the three instances together keeps a battery of the previous case from being
		// picked as the weakest.
		for (int i = 0; i < 3; i++) {
			publish(ORB_ID(battery_status), c.batteries[i], i);
		}

		const auto msgs = run(50000, MAVLINK_MSG_ID_SYS_STATUS, mavlink_msg_sys_status_decode);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0].voltage_battery, c.voltage);
		EXPECT_EQ(msgs[0].current_battery, c.current);
		EXPECT_EQ(msgs[0].battery_remaining, c.remaining);
		EXPECT_EQ(msgs[0].load, 255);
	}

	// Nothing new: nothing sent.
	EXPECT_TRUE(run(50000, MAVLINK_MSG_ID_SYS_STATUS).empty());
}

TEST_F(StatusStreams, BatteryStatusFillsCellsAndStates)
{
	// Sets the count from the length of the list and leaves the remaining cells at zero from the
	// record's initialisation. The list must fit the record's cell array, since the loop does not
	// check an index against it.
	auto with_cells = [](std::initializer_list<float> cells) {
		battery_status_s b = battery(true, 0.5f, 25.2f);
		int i = 0;

		for (float v : cells) {
			b.voltage_cell_v[i++] = v;
		}

		b.cell_count = (uint8_t)cells.size();
		return b;
	};
	battery_status_s no_cells = battery(true, 0.5f, 25.2f);
	battery_status_s twelve = with_cells({4.1f, 4.1f, 4.1f, 4.1f, 4.1f, 4.1f, 4.1f, 4.1f, 4.1f, 4.0f, 3.9f, 3.8f});
	// Two cells are claimed, but the first reads 0 V. The expected result is the same as with no
	// cells: the pack voltage of 25.2 V in the first entry.
	battery_status_s first_cell_zero = with_cells({0.0f, 4.0f});
	// 100 V is 100000 mV, which one entry cannot hold. The first takes 65534, the largest value
	// that is not the unknown marker, and the second takes the remaining 34466.
	battery_status_s high_voltage = battery(true, 0.5f, 100.0f);
	// Ten entries hold at most 10 x 65534 = 655340 mV. 700000 mV is more, so the whole array is
	// expected to read unknown instead of a voltage that is too low.
	battery_status_s too_high = battery(true, 0.5f, 700.0f);
	battery_status_s twenty_cells = twelve;
	twenty_cells.cell_count = 20;   // more than the record holds: 14 are read

	// An unused entry of the first ten holds this value, while an unused entry of the extension
	// for cells 11 to 14 holds 0. The two arrays must not share one filler.
	constexpr uint16_t X = UINT16_MAX;
	struct Case {
		const char *name;
		battery_status_s b;
		uint16_t voltages[10];
		uint16_t ext[4];
	};
	const Case cases[] = {
		{"0 cells at 25.2 V", no_cells, {25200, X, X, X, X, X, X, X, X, X}, {0, 0, 0, 0}},
		{"a first cell at 0 V", first_cell_zero, {25200, X, X, X, X, X, X, X, X, X}, {0, 0, 0, 0}},
		{"3 cells", with_cells({4.1f, 4.0f, 3.9f}), {4100, 4000, 3900, X, X, X, X, X, X, X}, {0, 0, 0, 0}},
		{"12 cells", twelve, {4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4000}, {3900, 3800, 0, 0}},
		{"20 cells claimed", twenty_cells, {4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4100, 4000}, {3900, 3800, 0, 0}},
		{"100 V spread over two", high_voltage, {65534, 34466, X, X, X, X, X, X, X, X}, {0, 0, 0, 0}},
		{"700 V: beyond the ten", too_high, {X, X, X, X, X, X, X, X, X, X}, {0, 0, 0, 0}},
		{"disconnected", battery(false, 0.5f), {X, X, X, X, X, X, X, X, X, X}, {0, 0, 0, 0}},
	};
	stream("BATTERY_STATUS");
	run(50000, MAVLINK_MSG_ID_BATTERY_STATUS);   // what earlier tests left

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Just instance 0 is renewed, so exactly one message is due for each case.
		publish(ORB_ID(battery_status), c.b, 0);
		const auto msgs = run(50000, MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_decode);
		ASSERT_EQ(msgs.size(), 1u);

		for (int i = 0; i < 10; i++) {
			EXPECT_EQ(msgs[0].voltages[i], c.voltages[i]) << "cell " << i + 1;
		}

		for (int i = 0; i < 4; i++) {
			EXPECT_EQ(msgs[0].voltages_ext[i], c.ext[i]) << "cell " << i + 11;
		}
	}

	// The other fields, connected and not.
	battery_status_s b = battery(true, 0.426f);
	// Fractions are chosen to show the direction of rounding: consumed charge is cut from 1234.7
	// to 1234, whereas 0.4 s of remaining time goes up to 1, because 0 is what the disconnected
	// battery reports further down.
	b.discharged_mah = 1234.7f;
	b.temperature = 25.5f;
	b.time_remaining_s = 0.4f;
	b.warning = battery_status_s::BATTERY_WARNING_CRITICAL;
	b.mode = battery_status_s::BATTERY_MODE_HOT_SWAP;
	b.faults = 1u << battery_status_s::BATTERY_FAULT_SPIKES;
	// Ids count from 1 in the record and from 0 in the message, so 2 is expected as 1.
	b.id = 2;
	publish(ORB_ID(battery_status), b, 0);
	auto msgs = run(50000, MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].id, 1);
	EXPECT_EQ(msgs[0].battery_function, MAV_BATTERY_FUNCTION_ALL);
	EXPECT_EQ(msgs[0].type, MAV_BATTERY_TYPE_LIPO);
	EXPECT_EQ(msgs[0].current_consumed, 1234);
	EXPECT_EQ(msgs[0].energy_consumed, -1);
	EXPECT_EQ(msgs[0].current_battery, 1234);
	EXPECT_EQ(msgs[0].battery_remaining, 43);
	EXPECT_EQ(msgs[0].time_remaining, 1);
	EXPECT_EQ(msgs[0].temperature, 2550);
	EXPECT_EQ(msgs[0].charge_state, MAV_BATTERY_CHARGE_STATE_CRITICAL);
	EXPECT_EQ(msgs[0].mode, MAV_BATTERY_MODE_HOT_SWAP);
	EXPECT_EQ(msgs[0].fault_bitmask, 2u);

	// Connected, with no cell count: the charge is unknown, not empty.
	b.remaining = -1.0f;
	publish(ORB_ID(battery_status), b, 0);
	msgs = run(50000, MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].battery_remaining, -1);
	// The consumed charge does not depend on the remaining one and must survive when that is
	// unknown.
	EXPECT_EQ(msgs[0].current_consumed, 1234);

	// The record still carries the consumed charge, current, temperature and remaining time set
	// before. The unknown values expected below therefore follow from the lost connection, not
	// from missing input.
	b.connected = false;
	b.warning = 5;   // no such warning
	b.mode = 7;
	b.id = 0;        // no id: the instance stands for it
	publish(ORB_ID(battery_status), b, 0);
	msgs = run(50000, MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].id, 0);
	EXPECT_EQ(msgs[0].current_consumed, -1);
	EXPECT_EQ(msgs[0].current_battery, -1);
	EXPECT_EQ(msgs[0].battery_remaining, -1);
	EXPECT_EQ(msgs[0].time_remaining, 0);
	EXPECT_EQ(msgs[0].temperature, INT16_MAX);
	EXPECT_EQ(msgs[0].charge_state, MAV_BATTERY_CHARGE_STATE_UNDEFINED);
	EXPECT_EQ(msgs[0].mode, 0);
}

TEST_F(StatusStreams, BatteryStatusSendsOneMessagePerUpdatedInstance)
{
	battery_status_s b = battery(true, 0.5f);
	b.id = 1;
	publish(ORB_ID(battery_status), b, 0);
	b.id = 2;
	publish(ORB_ID(battery_status), b, 1);
	stream("BATTERY_STATUS");
	auto msgs = run(50000, MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_decode);
	ASSERT_GE(msgs.size(), 2u);   // with those earlier tests left on other instances

	// The record still has id 2 from the second publication above, which gives id 1 in the
	// message. Instance 0 has no news and must stay silent.
	publish(ORB_ID(battery_status), b, 1);
	msgs = run(50000, MAVLINK_MSG_ID_BATTERY_STATUS, mavlink_msg_battery_status_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].id, 1);
	EXPECT_TRUE(run(50000, MAVLINK_MSG_ID_BATTERY_STATUS).empty());
}

TEST_F(StatusStreams, EstimatorStatusFollowsThePrimaryEstimator)
{
	estimator_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.vel_test_ratio = 0.1f;
	status.pos_test_ratio = 0.2f;
	status.hgt_test_ratio = 0.3f;
	status.mag_test_ratio = 0.4f;
	status.hagl_test_ratio = 0.5f;
	status.tas_test_ratio = 0.6f;
	status.pos_horiz_accuracy = 0.7f;
	status.pos_vert_accuracy = 0.8f;
	status.solution_status_flags = 0x1ff;
	publish(ORB_ID(estimator_status), status, 0);
	// The copy differs from the first record in the velocity ratio alone, so 0.9 in the message
	// proves that instance 1 was read. The timestamp is shared, which is why the time check below
	// can use the first record.
	estimator_status_s second = status;
	second.vel_test_ratio = 0.9f;
	publish(ORB_ID(estimator_status), second, 1);
	estimator_selector_status_s selector{};
	selector.timestamp = hrt_absolute_time();
	selector.primary_instance = 1;
	publish(ORB_ID(estimator_selector_status), selector);
	stream("ESTIMATOR_STATUS");
	auto msgs = run(50000, MAVLINK_MSG_ID_ESTIMATOR_STATUS, mavlink_msg_estimator_status_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].vel_ratio, 0.9f);
	EXPECT_EQ(msgs[0].pos_horiz_ratio, 0.2f);
	// The height test ratio of the record travels as the vertical position ratio of the message.
	EXPECT_EQ(msgs[0].pos_vert_ratio, 0.3f);
	EXPECT_EQ(msgs[0].mag_ratio, 0.4f);
	EXPECT_EQ(msgs[0].hagl_ratio, 0.5f);
	EXPECT_EQ(msgs[0].tas_ratio, 0.6f);
	EXPECT_EQ(msgs[0].pos_horiz_accuracy, 0.7f);
	EXPECT_EQ(msgs[0].pos_vert_accuracy, 0.8f);
	EXPECT_EQ(msgs[0].flags, 0x1ff);
	EXPECT_EQ(msgs[0].time_usec, status.timestamp);

	// News of the other estimator only: nothing.
	publish(ORB_ID(estimator_status), status, 0);
	EXPECT_TRUE(run(50000, MAVLINK_MSG_ID_ESTIMATOR_STATUS).empty());
}

TEST_F(StatusStreams, VibrationOfTheSelectedAccelerometerAndClippingOfAll)
{
	sensor_selection_s selection{};
	selection.timestamp = hrt_absolute_time();
	selection.accel_device_id = 222;   // the second IMU
	publish(ORB_ID(sensor_selection), selection);

	// Two IMUs: the third one's status stays unpublished for the temperature tests.
	for (int i = 0; i < 2; i++) {
		vehicle_imu_status_s s{};
		s.timestamp = hrt_absolute_time();
		// The ids become 111 and 222, so the selection above matches the second IMU. The metrics
		// grow with the index in the same way, which makes 0.02, 0.2 and 2.0 recognisable as its
		// values.
		s.accel_device_id = 111 * (uint32_t)(i + 1);
		s.delta_angle_coning_metric = 0.01f * (float)(i + 1);
		s.gyro_vibration_metric = 0.1f * (float)(i + 1);
		s.accel_vibration_metric = 1.0f * (float)(i + 1);
		s.accel_clipping[0] = 1;
		s.accel_clipping[1] = 2;
		s.accel_clipping[2] = i == 1 ? UINT32_MAX : 3;   // a sum beyond the field
		publish(ORB_ID(vehicle_imu_status), s, i);
	}

	stream("VIBRATION");
	const auto msgs = run(50000, MAVLINK_MSG_ID_VIBRATION, mavlink_msg_vibration_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].vibration_x, 0.02f);
	EXPECT_EQ(msgs[0].vibration_y, 0.2f);
	EXPECT_EQ(msgs[0].vibration_z, 2.0f);
	// The counts of the three axes are added: 1 + 2 + 3 = 6. For the second IMU the sum passes 32
	// bits and would wrap to 2, so it has to stop at the largest value.
	EXPECT_EQ(msgs[0].clipping_0, 6u);
	EXPECT_EQ(msgs[0].clipping_1, UINT32_MAX);
	EXPECT_NEAR((double)msgs[0].time_usec, (double)hrt_absolute_time(), 50000.0);
	EXPECT_TRUE(run(50000, MAVLINK_MSG_ID_VIBRATION).empty());

	// No selected accelerometer: no vibration levels.
	selection.accel_device_id = 0;
	publish(ORB_ID(sensor_selection), selection);
	vehicle_imu_status_s s{};
	s.accel_device_id = 0;
	// This IMU has device id 0, the same as the empty selection. A bare comparison of ids would
	// match and report 5.0, so an id of 0 must be treated as no selection.
	s.accel_vibration_metric = 5.0f;
	publish(ORB_ID(vehicle_imu_status), s, 0);
	const auto none = run(50000, MAVLINK_MSG_ID_VIBRATION, mavlink_msg_vibration_decode);
	ASSERT_EQ(none.size(), 1u);
	EXPECT_EQ(none[0].vibration_z, 0.0f);
}

TEST_F(StatusStreams, TimeEstimateToTargetOnlyForAValidEstimate)
{
	struct Case {
		bool valid;
		float safe;
		int32_t expected;
	};
	// 123.9 s is cut to 123. An invalid estimate gives -1 even with a usable number, and NaN gives
	// -1 even when marked valid. 1e12 lies outside a 32-bit integer, where a plain C++ conversion
	// is undefined, so the largest value is expected.
	const Case cases[] = {{true, 123.9f, 123}, {false, 50.0f, -1}, {true, NAN, -1}, {true, 1e12f, INT32_MAX}};
	stream("TIME_ESTIMATE_TO_TARGET");

	for (const Case &c : cases) {
		SCOPED_TRACE(c.safe);
		rtl_time_estimate_s e{};
		e.timestamp = hrt_absolute_time();
		e.valid = c.valid;
		e.safe_time_estimate = c.safe;
		e.time_estimate = c.safe;
		publish(ORB_ID(rtl_time_estimate), e);
		const auto msgs = run(50000, MAVLINK_MSG_ID_TIME_ESTIMATE_TO_TARGET, mavlink_msg_time_estimate_to_target_decode);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0].safe_return, c.expected);
		// These four fields stay at -1 for a valid estimate too; the return time is the one value
		// the stream provides here.
		EXPECT_EQ(msgs[0].land, -1);
		EXPECT_EQ(msgs[0].mission_next_item, -1);
		EXPECT_EQ(msgs[0].mission_end, -1);
		EXPECT_EQ(msgs[0].commanded_action, -1);
	}
}

TEST_F(StatusStreams, SystemTimeOnlyOnceTheClockIsSet)
{
	stream("SYSTEM_TIME", 10.0f);
	timespec ts{};
	ts.tv_sec = 946684800;   // 1 January 2000: not set
	ASSERT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0);
	// At 10 Hz this span has room for about five messages, so an empty result comes from the clock
	// and not from the rate.
	EXPECT_TRUE(run(500000, MAVLINK_MSG_ID_SYSTEM_TIME).empty());

	ts.tv_sec = 1798364800;   // 2026
	ts.tv_nsec = 123456789;
	ASSERT_EQ(clock_settime(CLOCK_REALTIME, &ts), 0);
	// The nanosecond part is cut to whole microseconds: 123456789 ns becomes 123456 us. Both
	// factors are unsigned 64-bit, as the product is far beyond 32 bits.
	const uint64_t set_us = 1798364800ull * 1000000ull + 123456ull;
	const auto msgs = run(500000, MAVLINK_MSG_ID_SYSTEM_TIME, mavlink_msg_system_time_decode);
	ASSERT_GE(msgs.size(), 4u);
	EXPECT_GE(msgs[0].time_unix_usec, set_us);
	// The first message may come up to two periods of 100 ms after the clock was set.
	EXPECT_LT(msgs[0].time_unix_usec, set_us + 200000);
	EXPECT_GT(msgs[0].time_boot_ms, 0u);
}

TEST_F(StatusStreams, TimesyncCarriesTheBoardTimeInNanoseconds)
{
	stream("TIMESYNC", 10.0f);
	const auto msgs = run(1000000, MAVLINK_MSG_ID_TIMESYNC, mavlink_msg_timesync_decode);
	EXPECT_NEAR((double)msgs.size(), 10.0, 1.0);
	ASSERT_GE(msgs.size(), 2u);
	// In the MAVLink time synchronisation exchange a zero here marks a request; the sender's own
	// time travels in ts1.
	EXPECT_EQ(msgs[0].tc1, 0);
	// The time has microsecond resolution and is scaled to nanoseconds, so the last three digits
	// are zero.
	EXPECT_EQ(msgs[0].ts1 % 1000, 0);
	// One period at 10 Hz is 100 ms, or 100e6 ns, with 2 ms of tolerance.
	EXPECT_NEAR((double)(msgs[1].ts1 - msgs[0].ts1), 100e6, 2e6);
	// Target 0 addresses every system on the link.
	EXPECT_EQ(msgs[0].target_system, 0);
}

TEST_F(StatusStreams, HilActuatorControlsCarryTheOutputsAndTheModeBits)
{
	struct Case {
		const char *name;
		bool armed, hil, mission, manual, attitude, auto_on;
		uint8_t mode;
	};
	// The last number in a row is the expected mode byte: 81 for the first and 189 for the second.
	// Both rows have attitude control on and share the bits 1 and 16.
	const Case cases[] = {
		{"disarmed in manual", false, false, false, true, true, false, 1 | 64 | 16},
		{"armed mission in HIL", true, true, true, false, true, true, 1 | 128 | 32 | 8 | 16 | 4},
	};
	stream("HIL_ACTUATOR_CONTROLS");

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vehicle_status_s status{};
		status.timestamp = hrt_absolute_time();
		status.arming_state = c.armed ? vehicle_status_s::ARMING_STATE_ARMED : vehicle_status_s::ARMING_STATE_STANDBY;
		status.hil_state = c.hil ? vehicle_status_s::HIL_STATE_ON : vehicle_status_s::HIL_STATE_OFF;
		status.nav_state = c.mission ? vehicle_status_s::NAVIGATION_STATE_AUTO_MISSION : vehicle_status_s::NAVIGATION_STATE_MANUAL;
		publish(ORB_ID(vehicle_status), status);
		vehicle_control_mode_s mode{};
		mode.flag_control_manual_enabled = c.manual;
		mode.flag_control_attitude_enabled = c.attitude;
		mode.flag_control_auto_enabled = c.auto_on;
		publish(ORB_ID(vehicle_control_mode), mode);
		actuator_outputs_s outputs{};
		outputs.timestamp = hrt_absolute_time();
		// Four outputs are declared, yet sixteen are filled in, and the check of the last control
		// expects it to arrive. The declared count must not shorten what is sent.
		outputs.noutputs = 4;

		for (int i = 0; i < 16; i++) {
			// Steps of 1/16 are exact in a float, so the last value, 15 x 0.0625 = 0.9375, can be
			// compared for equality.
			outputs.output[i] = 0.0625f * (float)i;
		}

		publish(ORB_ID(actuator_outputs_sim), outputs);
		const auto msgs = run(50000, MAVLINK_MSG_ID_HIL_ACTUATOR_CONTROLS, mavlink_msg_hil_actuator_controls_decode);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0].mode, c.mode);
		EXPECT_EQ(msgs[0].flags, (uint64_t)HIL_ACTUATOR_CONTROLS_FLAGS_LOCKSTEP);
		EXPECT_EQ(msgs[0].time_usec, outputs.timestamp);
		EXPECT_EQ(msgs[0].controls[15], 0.9375f);
	}
}

} // namespace

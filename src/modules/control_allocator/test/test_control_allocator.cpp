// The control allocator on an in-process board on the simulated clock: the
// test sets the airframe through parameters, publishes torque and thrust
// setpoints, the vehicle status and motor failures, and reads the motor and
// servo commands and the allocation status.

#include "../ControlAllocator.hpp"

#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/Subscription.hpp>

#include <gtest/gtest.h>
#include <tav_test/module_board.h>
#include <tav_test/module_command.h>
#include <tav_test/stdout_capture.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" int control_allocator_main(int argc, char *argv[]);

namespace
{

constexpr uint64_t STEP_US = 1000;
constexpr uint64_t STATUS_US = 5000; // status is published at most this often
constexpr uint64_t PARAM_SETTLE_US = 1100000; // parameter changes are taken once a second

::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::ModuleBoard("control_allocator"));

template<typename T>
void publish(const orb_metadata *meta, const T &record) { tav_test::publish_record(meta, record); }

void set_float(const std::string &name, float v) { ASSERT_EQ(param_set(param_find(name.c_str()), &v), 0) << name; }
void set_int(const std::string &name, int32_t v) { ASSERT_EQ(param_set(param_find(name.c_str()), &v), 0) << name; }

// n rotors evenly on a ring of 0.25 m, the first at 45 degrees, spinning
// alternately.
void ring_airframe(int n)
{
	set_int("CA_ROTOR_COUNT", n);

	for (int i = 0; i < n; ++i) {
		const double a = (45. + 360. * i / n) * M_PI / 180.;
		const std::string r = "CA_ROTOR" + std::to_string(i);
		set_float(r + "_PX", (float)(0.25 * cos(a)));
		set_float(r + "_PY", (float)(0.25 * sin(a)));
		set_float(r + "_KM", (i % 2 == 0) ? 0.05f : -0.05f);
	}
}

bool log_has(const std::vector<std::string> &lines, const std::string &text)
{
	for (const std::string &l : lines) {
		if (l.find(text) != std::string::npos) {
			return true;
		}
	}

	return false;
}

class ControlAllocatorModule : public tav_test::ModuleFixture<ControlAllocator>
{
protected:
	ControlAllocatorModule() : ModuleFixture(control_allocator_main, "control_allocator", STEP_US) {}

	void start()
	{
		tav_test::ModuleBoard::take_log();
		ASSERT_EQ(command({"start"}), 0);
		// Past the first status interval after boot.
		emu::clock_advance(STATUS_US);
		motors_sub.update(&motors);
		servos_sub.update(&servos);
		status_sub.update(&status);
	}

	// One torque and thrust setpoint; the allocator runs on it before the
	// clock moves on a step. True when motor commands came out.
	bool setpoint(float roll, float pitch, float yaw, float thrust_z)
	{
		vehicle_thrust_setpoint_s thrust{};
		thrust.timestamp = hrt_absolute_time();
		thrust.timestamp_sample = thrust.timestamp - 200;
		thrust.xyz[2] = thrust_z;
		publish(ORB_ID(vehicle_thrust_setpoint), thrust);

		vehicle_torque_setpoint_s torque{};
		torque.timestamp = hrt_absolute_time();
		torque.timestamp_sample = torque.timestamp - 200;
		torque.xyz[0] = roll;
		torque.xyz[1] = pitch;
		torque.xyz[2] = yaw;
		last_sample = torque.timestamp_sample;
		publish(ORB_ID(vehicle_torque_setpoint), torque);

		emu::clock_advance(STEP_US);
		servos_sub.update(&servos);
		status_sub.update(&status);
		return motors_sub.update(&motors);
	}

	static void vehicle(bool armed)
	{
		vehicle_status_s s{};
		s.timestamp = hrt_absolute_time();
		s.arming_state = armed ? vehicle_status_s::ARMING_STATE_ARMED : 1;
		s.vehicle_type = vehicle_status_s::VEHICLE_TYPE_ROTARY_WING;
		publish(ORB_ID(vehicle_status), s);
	}

	static void motor_failure(bool failed, uint16_t mask)
	{
		failure_detector_status_s f{};
		f.timestamp = hrt_absolute_time();
		f.fd_motor = failed;
		f.motor_failure_mask = mask;
		publish(ORB_ID(failure_detector_status), f);
	}

	int running_motors() const
	{
		int n = 0;

		for (float c : motors.control) {
			n += std::isfinite(c) ? 1 : 0;
		}

		return n;
	}

	std::string status_text()
	{
		tav_test::StdoutCapture cap;
		EXPECT_EQ(command({"status"}), 0);
		return cap.text();
	}

	uORB::Subscription motors_sub{ORB_ID(actuator_motors)};
	uORB::Subscription servos_sub{ORB_ID(actuator_servos)};
	uORB::Subscription status_sub{ORB_ID(control_allocator_status)};
	actuator_motors_s motors{};
	actuator_servos_s servos{};
	control_allocator_status_s status{};
	uint64_t last_sample{0};
};

TEST_F(ControlAllocatorModule, HoverSetpointGivesEqualMotorCommands)
{
	ring_airframe(4);
	start();
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));

	for (int i = 0; i < 4; ++i) {
		EXPECT_NEAR(motors.control[i], 0.5f, 1e-4) << "motor " << i;
	}

	for (int i = 4; i < actuator_motors_s::NUM_CONTROLS; ++i) {
		EXPECT_TRUE(std::isnan(motors.control[i])) << "motor " << i;
	}

	EXPECT_EQ(motors.timestamp_sample, last_sample);
	EXPECT_EQ(motors.reversible_flags, 0);
	EXPECT_FALSE(servos_sub.updated()) << "no servos configured, none published";

	// A roll demand raises the motors on the left (negative y) side.
	emu::clock_advance(STATUS_US);
	ASSERT_TRUE(setpoint(0.1f, 0.f, 0.f, -0.5f));
	EXPECT_GT(motors.control[2], 0.5f); // at 225 degrees
	EXPECT_LT(motors.control[0], 0.5f); // at 45 degrees
	EXPECT_NEAR(status.unallocated_torque[0], 0.f, 1e-5);
	EXPECT_TRUE(status.torque_setpoint_achieved);
	EXPECT_TRUE(status.thrust_setpoint_achieved);

	for (int i = 0; i < 4; ++i) {
		EXPECT_EQ(status.actuator_saturation[i], 0) << "actuator " << i;
	}
}

TEST_F(ControlAllocatorModule, SaturationIsReported)
{
	ring_airframe(4);
	start();
	// A full roll at hover thrust: no motor may go below 0 or above 1.
	ASSERT_TRUE(setpoint(1.f, 0.f, 0.f, -0.5f));
	EXPECT_FALSE(status.torque_setpoint_achieved);
	int upper = 0;
	int lower = 0;

	for (int i = 0; i < 4; ++i) {
		EXPECT_GE(motors.control[i], 0.f);
		EXPECT_LE(motors.control[i], 1.f);
		upper += status.actuator_saturation[i] == control_allocator_status_s::ACTUATOR_SATURATION_UPPER;
		lower += status.actuator_saturation[i] == control_allocator_status_s::ACTUATOR_SATURATION_LOWER;
	}

	EXPECT_GT(upper + lower, 0);
	EXPECT_GT(status.unallocated_torque[0], 0.1f);
}

TEST_F(ControlAllocatorModule, ParameterChangeRebuildsTheMatrixWhileDisarmed)
{
	ring_airframe(4);
	start();
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(running_motors(), 4);

	ring_airframe(6);
	emu::clock_advance(PARAM_SETTLE_US);
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(running_motors(), 6);

	// Armed, a change waits.
	vehicle(true);
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	ring_airframe(8);
	emu::clock_advance(PARAM_SETTLE_US);
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(running_motors(), 6);

	// Disarmed, it applies.
	vehicle(false);
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	ring_airframe(8);
	emu::clock_advance(PARAM_SETTLE_US);
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(running_motors(), 8);
}

TEST_F(ControlAllocatorModule, FailedMotorIsRemovedUntilRestored)
{
	ring_airframe(6);
	set_int("CA_FAILURE_MODE", 1);
	start();
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));

	// Two failing motors at once are not handled.
	motor_failure(true, 0b0110);
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(running_motors(), 6);

	motor_failure(true, 0b0100);
	tav_test::ModuleBoard::take_log();
	ASSERT_TRUE(setpoint(0.05f, 0.f, 0.f, -0.5f));
	EXPECT_TRUE(std::isnan(motors.control[2]));
	EXPECT_EQ(running_motors(), 5);
	EXPECT_TRUE(log_has(tav_test::ModuleBoard::take_log(), "Removing motor from allocation (0x4)"));
	// The others carry the demand on.
	emu::clock_advance(10000);
	ASSERT_TRUE(setpoint(0.05f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(status.handled_motor_failure_mask, 0b0100);
	// Five motors now give the thrust of six at half.
	float sum = 0.f;

	for (int i = 0; i < 6; ++i) {
		sum += (i == 2) ? 0.f : motors.control[i];
	}

	EXPECT_NEAR(sum, 3.f, 0.02f);
	// Near exact: the mix drops entries below 0.001.
	EXPECT_NEAR(status.unallocated_torque[0], 0.f, 5e-3);
	EXPECT_NEAR(status.unallocated_thrust[2], 0.f, 5e-3);
	EXPECT_NE(status_text().find("Failed motors: 1 (0x4)"), std::string::npos);

	motor_failure(false, 0);
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(running_motors(), 6);
	EXPECT_TRUE(log_has(tav_test::ModuleBoard::take_log(), "Restoring all motors"));
}

TEST_F(ControlAllocatorModule, ReversibleMotorsAndSlewRate)
{
	ring_airframe(4);
	set_int("CA_R_REV", 1 << 3);
	set_float("CA_R0_SLEW", 1.f); // full range in 1 s
	start();
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(motors.reversible_flags, 1 << 3);

	// Motor 0 moves at most its range over 1 s: the first allocation counts
	// as 20 ms (the longest step), each later one as the 1 ms since the
	// last. The others follow at once.
	EXPECT_NEAR(motors.control[0], 0.02f, 1e-5);
	EXPECT_NEAR(motors.control[1], 0.5f, 1e-4);

	for (int step = 1; step <= 10; ++step) {
		ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
		EXPECT_NEAR(motors.control[0], 0.02f + 0.001f * step, 1e-5) << "step " << step;
	}
}

TEST_F(ControlAllocatorModule, ReversibleMotorGoesBelowZero)
{
	// Pseudo-inverse with clipping: a roll to the left at zero thrust asks
	// the two right-hand motors (y < 0) for less than nothing; only the
	// reversible one gives it.
	ring_airframe(4);
	set_int("CA_METHOD", 0);
	set_int("CA_R_REV", 1 << 3);
	start();
	ASSERT_TRUE(setpoint(-0.3f, 0.f, 0.f, 0.f));
	EXPECT_EQ(motors.control[2], 0.f);
	EXPECT_NEAR(motors.control[3], -0.3f / sqrtf(2.f), 1e-4);
	EXPECT_NE(status_text().find("Method: Pseudo-inverse"), std::string::npos);
}

TEST_F(ControlAllocatorModule, AxesWithMarginalAuthorityAreNotControlled)
{
	// A narrow quad: roll entries are 6.5 * |y|, 0.0494 at y = 0.0076 (the
	// roll row is dropped) and 0.052 at y = 0.008 (it is kept).
	struct Case {
		float y;
		bool roll_controlled;
	};

	for (const Case &c : {Case{0.0076f, false}, Case{0.008f, true}}) {
		param_reset_all();
		ring_airframe(4);

		for (int i = 0; i < 4; ++i) {
			const std::string r = "CA_ROTOR" + std::to_string(i);
			set_float(r + "_PX", (i == 0 || i == 3) ? 0.2f : -0.2f);
			set_float(r + "_PY", (i < 2) ? c.y : -c.y);
		}

		start();
		ASSERT_TRUE(setpoint(0.1f, 0.f, 0.f, -0.5f));
		const bool moved = fabsf(motors.control[0] - 0.5f) > 1e-3f;
		EXPECT_EQ(moved, c.roll_controlled) << "y " << c.y;
		ASSERT_EQ(stop_command(), 0);
	}
}

TEST_F(ControlAllocatorModule, ThrustAloneSoonAfterAnAllocationOnlyRepublishes)
{
	ring_airframe(4);
	start();
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));

	vehicle_thrust_setpoint_s thrust{};
	thrust.timestamp = hrt_absolute_time();
	thrust.xyz[2] = -0.8f;
	publish(ORB_ID(vehicle_thrust_setpoint), thrust);
	emu::clock_advance(STEP_US);
	ASSERT_TRUE(motors_sub.update(&motors));
	EXPECT_NEAR(motors.control[0], 0.5f, 1e-4) << "2 ms after the last allocation: no new one";

	// Later, thrust alone allocates.
	emu::clock_advance(10000);
	thrust.timestamp = hrt_absolute_time();
	publish(ORB_ID(vehicle_thrust_setpoint), thrust);
	emu::clock_advance(STEP_US);
	ASSERT_TRUE(motors_sub.update(&motors));
	EXPECT_NEAR(motors.control[0], 0.8f, 1e-4);
}

TEST_F(ControlAllocatorModule, FixedWingDrivesServos)
{
	set_int("CA_AIRFRAME", 1);
	set_int("CA_ROTOR_COUNT", 1);
	set_int("CA_SV_CS_COUNT", 3);
	set_int("CA_SV_CS0_TYPE", 1);
	set_float("CA_SV_CS0_TRQ_R", -0.5f);
	set_int("CA_SV_CS1_TYPE", 2);
	set_float("CA_SV_CS1_TRQ_R", 0.5f);
	set_int("CA_SV_CS2_TYPE", 3);
	set_float("CA_SV_CS2_TRQ_P", 1.f);
	start();

	vehicle_thrust_setpoint_s thrust{};
	thrust.timestamp = hrt_absolute_time();
	thrust.xyz[0] = 0.6f;
	publish(ORB_ID(vehicle_thrust_setpoint), thrust);
	ASSERT_TRUE(setpoint(0.2f, -0.3f, 0.f, 0.f));
	ASSERT_TRUE(servos_sub.update(&servos) || servos.timestamp != 0);
	EXPECT_NEAR(servos.control[0], -0.2f, 1e-3);
	EXPECT_NEAR(servos.control[1], 0.2f, 1e-3);
	EXPECT_NEAR(servos.control[2], -0.3f, 1e-3);
	EXPECT_TRUE(std::isnan(servos.control[3]));
	EXPECT_NE(status_text().find("Effectiveness Source: Fixed Wing"), std::string::npos);
}

TEST_F(ControlAllocatorModule, StatusAndUsageTexts)
{
	ring_airframe(4);
	start();
	const std::string text = status_text();

	for (const char *want : {"Running", "Method: Auto", "Effectiveness Source: Multirotor", "Effectiveness.T =",
				 "maximum =", "Configured actuators: 4", "control_allocator: cycle"}) {
		EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
	}

	tav_test::StdoutCapture cap;
	EXPECT_NE(command({"bogus"}), 0);
	const std::string usage = cap.text();
	EXPECT_NE(usage.find("unknown command"), std::string::npos) << usage;
	EXPECT_NE(usage.find("Usage: control_allocator"), std::string::npos) << usage;
}

TEST_F(ControlAllocatorModule, UnknownAndMissingAirframesKeepTheModel)
{
	ring_airframe(4);
	start();

	// An unknown value: the multirotor stays.
	set_int("CA_AIRFRAME", 11);
	emu::clock_advance(PARAM_SETTLE_US);
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(running_motors(), 4);
	std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(log_has(log, "Unknown airframe"));
	EXPECT_TRUE(log_has(log, "Actuator effectiveness init failed"));

	// A VTOL airframe this build has no model for: said so, the model stays.
	set_int("CA_AIRFRAME", 2);
	emu::clock_advance(PARAM_SETTLE_US);
	ASSERT_TRUE(setpoint(0.f, 0.f, 0.f, -0.5f));
	EXPECT_EQ(running_motors(), 4);
	log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(log_has(log, "Airframe 2 not supported"));
	EXPECT_NE(status_text().find("Effectiveness Source: Multirotor"), std::string::npos);
}

TEST_F(ControlAllocatorModule, StartingWithAMissingModelPublishesNothing)
{
	set_int("CA_AIRFRAME", 10);
	start();
	EXPECT_FALSE(setpoint(0.f, 0.f, 0.f, -0.5f));
	const std::vector<std::string> log = tav_test::ModuleBoard::take_log();
	EXPECT_TRUE(log_has(log, "Airframe 10 not supported"));
	EXPECT_TRUE(log_has(log, "_actuator_effectiveness null"));
}

} // namespace

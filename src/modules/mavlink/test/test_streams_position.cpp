// The position, setpoint and output streams on a link.

#include "stream_test.h"

#include <drivers/drv_hrt.h>
#include <matrix/math.hpp>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/actuator_outputs.h>
#include <uORB/topics/airspeed_validated.h>
#include <uORB/topics/home_position.h>
#include <uORB/topics/landing_target_pose.h>
#include <uORB/topics/position_setpoint_triplet.h>
#include <uORB/topics/vehicle_air_data.h>
#include <uORB/topics/vehicle_attitude_setpoint.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_local_position_setpoint.h>
#include <uORB/topics/vehicle_rates_setpoint.h>
#include <uORB/topics/vehicle_thrust_setpoint.h>

#include <cmath>

namespace
{

using mavlink_stream_test::publish;

// Publishes uORB samples, runs the link for a number of microseconds and checks the decoded
// MAVLink messages: their count shows when a stream sends, their fields show units, rounding,
// limits and fallbacks. The fixture's helpers build samples whose altitudes come from different
// sources and disagree, so an expected number tells which source was used. A topic keeps its last
// sample, so a value stays in force through later steps until it is published again. Several tests
// run a stream once and drop the result, which keeps anything sent at its start out of the counts.
class PositionStreams : public mavlink_stream_test::StreamTest
{
protected:
	// 12.5 m below an origin at 488 m, moving (3, 4, -1.5) m/s, heading -90°.
	static vehicle_local_position_s local(bool z_valid = true, bool z_global = true)
	{
		vehicle_local_position_s l{};
		l.timestamp = hrt_absolute_time();
		l.xy_valid = true;
		l.z_valid = z_valid;
		l.v_xy_valid = true;
		l.v_z_valid = true;
		l.x = 1.5f;
		l.y = -2.5f;
		l.z = 12.5f;
		l.vx = 3.0f;
		l.vy = 4.0f;
		l.vz = -1.5f;
		l.heading = -1.5707964f;
		l.xy_global = true;
		l.z_global = z_global;
		l.ref_timestamp = 5000000;
		l.ref_lat = 47.1234567;
		l.ref_lon = 8.7654321;
		l.ref_alt = 488.0f;
		return l;
	}

	// The home's z of 2 m and its altitude of 490 m do not match an origin at 488 m, where z = 2
	// would mean 486 m. A height above home thus differs by its source: from the local z it is
	// -(12.5 - 2) = -10.5 m, from the altitudes 475.5 - 490 = -14.5 m.
	static home_position_s home(bool valid_alt)
	{
		home_position_s h{};
		h.timestamp = hrt_absolute_time();
		h.lat = 47.1234567;
		h.lon = 8.7654321;
		h.alt = 490.0f;
		h.z = 2.0f;
		h.yaw = 0.5f;
		h.valid_alt = valid_alt;
		h.valid_hpos = true;
		return h;
	}

	static void publish_air_data(float altitude)
	{
		vehicle_air_data_s air{};
		air.timestamp = hrt_absolute_time();
		air.baro_alt_meter = altitude;
		publish(ORB_ID(vehicle_air_data), air);
	}
};

TEST_F(PositionStreams, GlobalPositionIntAltitudes)
{
	struct Case {
		const char *name;
		bool z_valid, z_global, home_alt;
		int32_t alt, relative_alt;
	};
	// Millimetres. A global z gives 488 - 12.5 = 475.5 m, otherwise the barometric 500.25 m goes
	// out. The relative altitude uses the local z while that is valid, less the home's z if the
	// home has an altitude: -10.5 m, else -12.5 m. Without a valid z it is 500.25 - 490 = 10.25 m,
	// or 0 when the home has no altitude either.
	const Case cases[] = {
		{"global z, with home", true, true, true, 475500, -10500},
		{"global z, home without altitude", true, true, false, 475500, -12500},
		{"local z only: barometric altitude", true, false, true, 500250, -10500},
		{"no z: from the altitude and home", false, false, true, 500250, 10250},
		{"no z, home without altitude", false, false, false, 500250, 0},
	};
	publish_air_data(500.25f);
	stream("GLOBAL_POSITION_INT");
	run(50000, MAVLINK_MSG_ID_GLOBAL_POSITION_INT);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		publish(ORB_ID(home_position), home(c.home_alt));
		vehicle_global_position_s g{};
		g.timestamp = hrt_absolute_time();
		g.lat = 47.1234511;   // ×10^7 is 471234510.99999994: rounded, not cut
		g.lon = -8.7654321;
		publish(ORB_ID(vehicle_global_position), g);
		// A new global position waits for a local position: the message goes out once the second
		// publish below has happened, and it still carries the data of this global position.
		EXPECT_TRUE(run(50000, MAVLINK_MSG_ID_GLOBAL_POSITION_INT).empty()) << "the global position alone";
		publish(ORB_ID(vehicle_local_position), local(c.z_valid, c.z_global));
		const auto msgs = run(50000, MAVLINK_MSG_ID_GLOBAL_POSITION_INT, mavlink_msg_global_position_int_decode);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0].alt, c.alt);
		EXPECT_EQ(msgs[0].relative_alt, c.relative_alt);
		EXPECT_EQ(msgs[0].lat, 471234511);
		EXPECT_EQ(msgs[0].lon, -87654321);
		EXPECT_EQ(msgs[0].vx, 300);
		EXPECT_EQ(msgs[0].vy, 400);
		EXPECT_EQ(msgs[0].vz, -150);
		// Centidegrees from 0 up: the heading of -90° is wrapped to 270°.
		EXPECT_EQ(msgs[0].hdg, 27000);
		// The time is the global position's, not that of the later local position, cut from
		// microseconds to milliseconds.
		EXPECT_EQ(msgs[0].time_boot_ms, (uint32_t)(g.timestamp / 1000));
	}
}

TEST_F(PositionStreams, VfrHudThrottleOnlyWhileArmed)
{
	vehicle_thrust_setpoint_s t{};
	t.xyz[2] = -0.3f;
	// Instance 0 has a norm of 0.3 and instance 1 of sqrt(0.6² + 0.8²) = 1.0, so the expected 100
	// % cannot come from instance 0 alone. Neither is published again, so the thrust is still
	// there in the disarmed case and the throttle must be 0 all the same.
	publish(ORB_ID(vehicle_thrust_setpoint), t, 0);
	t.xyz[0] = 0.6f;
	t.xyz[2] = -0.8f;   // norm 1.0
	publish(ORB_ID(vehicle_thrust_setpoint), t, 1);
	airspeed_validated_s airspeed{};
	airspeed.timestamp = hrt_absolute_time();
	airspeed.calibrated_airspeed_m_s = 17.5f;
	publish(ORB_ID(airspeed_validated), airspeed);
	publish_air_data(500.25f);
	stream("VFR_HUD");
	run(50000, MAVLINK_MSG_ID_VFR_HUD);

	struct Case {
		const char *name;
		bool armed, z_global, v_z_valid;
		uint16_t throttle;
		float alt, climb;
	};
	// Armed, the altitude is 488 - 12.5 = 475.5 m and the climb is -vz = 1.5 m/s. The second case
	// drops three inputs at once: no throttle when disarmed, the barometric altitude without a
	// global z, and a climb of 0 without a valid vertical speed.
	const Case cases[] = {
		{"armed", true, true, true, 100, 475.5f, 1.5f},
		{"disarmed, local z", false, false, false, 0, 500.25f, 0.0f},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		actuator_armed_s armed{};
		armed.armed = c.armed;
		publish(ORB_ID(actuator_armed), armed);
		vehicle_local_position_s l = local(true, c.z_global);
		l.v_z_valid = c.v_z_valid;
		publish(ORB_ID(vehicle_local_position), l);
		const auto msgs = run(50000, MAVLINK_MSG_ID_VFR_HUD, mavlink_msg_vfr_hud_decode);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0].throttle, c.throttle);
		EXPECT_EQ(msgs[0].alt, c.alt);
		EXPECT_EQ(msgs[0].climb, c.climb);
		EXPECT_EQ(msgs[0].airspeed, 17.5f);
		EXPECT_EQ(msgs[0].groundspeed, 5.0f);
		EXPECT_EQ(msgs[0].heading, 270);
	}

	// Airspeed news alone sends too.
	publish(ORB_ID(airspeed_validated), airspeed);
	EXPECT_EQ(run(50000, MAVLINK_MSG_ID_VFR_HUD).size(), 1u);
}

TEST_F(PositionStreams, GpsGlobalOriginOnceAndAgainWhenItMovesOrIsAsked)
{
	stream("GPS_GLOBAL_ORIGIN");
	run(50000, MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN);
	vehicle_local_position_s l = local();
	// Differs from the 5 s that local() sets, so this origin counts as new even if the stream
	// already sent one from a sample left in the topic.
	l.ref_timestamp = 7000000;
	publish(ORB_ID(vehicle_local_position), l);
	auto msgs = run(50000, MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN, mavlink_msg_gps_global_origin_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].latitude, 471234567);
	EXPECT_EQ(msgs[0].longitude, 87654321);
	EXPECT_EQ(msgs[0].altitude, 488000);
	EXPECT_EQ(msgs[0].time_usec, 7000000u);

	struct Step {
		const char *name;
		double dlat;
		float dalt;
		uint64_t ref_timestamp;
		bool z_global;
		size_t sent;
	};
	// Offsets are from the first origin, but a move counts from the origin last sent, so the order
	// matters. The third step sends 2e-7°; the fourth keeps that latitude and changes the altitude
	// by 1 cm, the fifth changes nothing but the reference time. The last step moves by a whole
	// degree with a new time, yet stays silent because the altitude is not global.
	const Step steps[] = {
		{"the same origin", 0.0, 0.0f, 7000000, true, 0},
		{"a move within 1e-7°", 0.5e-7, 0.0005f, 7000000, true, 0},
		{"a move of the latitude", 2e-7, 0.0f, 7000000, true, 1},
		{"a move of the altitude", 2e-7, 0.01f, 7000000, true, 1},
		{"a new reference time", 2e-7, 0.01f, 8000000, true, 1},
		{"no global altitude", 1.0, 0.0f, 9000000, false, 0},
	};

	for (const Step &s : steps) {
		SCOPED_TRACE(s.name);
		l.ref_lat = 47.1234567 + s.dlat;
		l.ref_alt = 488.0f + s.dalt;
		l.ref_timestamp = s.ref_timestamp;
		l.z_global = s.z_global;
		publish(ORB_ID(vehicle_local_position), l);
		EXPECT_EQ(run(50000, MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN).size(), s.sent);
	}

	// A request sends the origin again, unchanged.
	l.z_global = true;
	// Back to the origin of the fifth step. It is not sent again, which shows that the step
	// without a global altitude did not replace the origin the stream remembers.
	l.ref_timestamp = 8000000;
	l.ref_lat = 47.1234567 + 2e-7;
	l.ref_alt = 488.01f;
	publish(ORB_ID(vehicle_local_position), l);
	EXPECT_EQ(run(50000, MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN).size(), 0u);
	command(MAV_CMD_REQUEST_MESSAGE, MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN);
	msgs = run(100000, MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN, mavlink_msg_gps_global_origin_decode);
	ASSERT_EQ(msgs.size(), 1u);
	// In 1e-7°, so the move of 2e-7° adds 2 to 471234567.
	EXPECT_EQ(msgs[0].latitude, 471234569);
	EXPECT_EQ(msgs[0].altitude, 488010);
}

TEST_F(PositionStreams, LocalPositionLandingTargetAndHome)
{
	publish(ORB_ID(vehicle_local_position), local());
	landing_target_pose_s target{};
	target.timestamp = hrt_absolute_time();
	target.x_rel = 1.0f;
	target.y_rel = -2.0f;
	target.z_rel = 3.0f;
	target.rel_pos_valid = true;
	publish(ORB_ID(landing_target_pose), target);
	publish(ORB_ID(home_position), home(true));
	stream("LOCAL_POSITION_NED");
	stream("LANDING_TARGET");
	stream("HOME_POSITION", 10.0f);
	// The three streams share one run, and the frames are sorted by message id afterwards. The
	// samples were published before the streams were added and still go out, once each for the
	// local position and the landing target.
	const auto all = run_all(250000);

	const auto lpos = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(all, MAVLINK_MSG_ID_LOCAL_POSITION_NED),
			  mavlink_msg_local_position_ned_decode);
	ASSERT_EQ(lpos.size(), 1u);
	EXPECT_EQ(lpos[0].x, 1.5f);
	EXPECT_EQ(lpos[0].y, -2.5f);
	EXPECT_EQ(lpos[0].z, 12.5f);
	EXPECT_EQ(lpos[0].vx, 3.0f);
	EXPECT_EQ(lpos[0].vz, -1.5f);

	const auto lt = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(all, MAVLINK_MSG_ID_LANDING_TARGET),
			mavlink_msg_landing_target_decode);
	ASSERT_EQ(lt.size(), 1u);
	EXPECT_EQ(lt[0].time_usec, target.timestamp);
	EXPECT_EQ(lt[0].frame, MAV_FRAME_LOCAL_NED);
	EXPECT_EQ(lt[0].x, 1.0f);
	EXPECT_EQ(lt[0].y, -2.0f);
	EXPECT_EQ(lt[0].z, 3.0f);
	EXPECT_EQ(lt[0].position_valid, 1);

	// Home: at every scheduled time, not only on news.
	const auto h = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(all, MAVLINK_MSG_ID_HOME_POSITION),
		       mavlink_msg_home_position_decode);
	ASSERT_GE(h.size(), 2u);
	EXPECT_EQ(h[0].latitude, 471234567);
	EXPECT_EQ(h[0].longitude, 87654321);
	EXPECT_EQ(h[0].altitude, 490000);
	EXPECT_EQ(h[0].z, 2.0f);
	// A turn about z alone leaves q(1) and q(2) at 0, so the two other components are compared:
	// cos(0.25) and sin(0.25) for a yaw of 0.5 rad.
	const matrix::Quatf q(matrix::Eulerf(0.0f, 0.0f, 0.5f));
	EXPECT_NEAR(h[0].q[0], q(0), 1e-6f);
	EXPECT_NEAR(h[0].q[3], q(3), 1e-6f);

	home_position_s no_position = home(true);
	// The altitude stays valid, so the missing horizontal position is enough to stop the stream.
	// At 10 Hz, 300 ms would otherwise bring about three messages.
	no_position.valid_hpos = false;
	publish(ORB_ID(home_position), no_position);
	EXPECT_TRUE(run(300000, MAVLINK_MSG_ID_HOME_POSITION).empty());
}

TEST_F(PositionStreams, PositionTargetLocalNedMarksWhatIsNotSet)
{
	vehicle_local_position_setpoint_s sp{};
	sp.timestamp = hrt_absolute_time();
	sp.x = NAN;
	sp.y = NAN;
	sp.z = -10.0f;
	sp.vx = 1.0f;
	sp.vy = 2.0f;
	sp.vz = NAN;
	sp.acceleration[0] = NAN;
	sp.acceleration[1] = 0.5f;
	sp.acceleration[2] = NAN;
	sp.yaw = NAN;
	sp.yawspeed = 0.25f;
	publish(ORB_ID(vehicle_local_position_setpoint), sp);
	stream("POSITION_TARGET_LOCAL_NED");
	const auto msgs = run(50000, MAVLINK_MSG_ID_POSITION_TARGET_LOCAL_NED, mavlink_msg_position_target_local_ned_decode);
	ASSERT_EQ(msgs.size(), 1u);
	// A set bit tells the receiver to ignore a field, and each NAN above sets one: 1 and 2 for x
	// and y, 32 for vz, 64 and 256 for the accelerations in x and z, 1024 for the yaw.
	EXPECT_EQ(msgs[0].type_mask, 1 | 2 | 32 | 64 | 256 | 1024);
	EXPECT_EQ(msgs[0].coordinate_frame, MAV_FRAME_LOCAL_NED);
	EXPECT_EQ(msgs[0].z, -10.0f);
	EXPECT_EQ(msgs[0].vy, 2.0f);
	EXPECT_EQ(msgs[0].afy, 0.5f);
	EXPECT_EQ(msgs[0].yaw_rate, 0.25f);
	// The mask does not replace the value: the NAN itself is sent too.
	EXPECT_TRUE(std::isnan(msgs[0].x));
}

TEST_F(PositionStreams, PositionTargetGlobalIntWhilePositionControlRuns)
{
	vehicle_local_position_setpoint_s local_sp{};
	local_sp.timestamp = hrt_absolute_time();
	local_sp.vx = 1.0f;
	local_sp.acceleration[2] = -0.5f;
	local_sp.yaw = 0.3f;
	local_sp.yawspeed = 0.1f;
	// Published once for the whole test. The message joins two sources: velocity, acceleration and
	// yaw come from here, the coordinates and altitude from the triplet.
	publish(ORB_ID(vehicle_local_position_setpoint), local_sp);

	struct Case {
		const char *name;
		bool position_control, valid;
		double lat;
		bool sent;
	};
	// Each of the first three cases fails one condition and meets the others, so each condition
	// alone must keep the stream silent.
	const Case cases[] = {
		{"position control off", false, true, 47.5, false},
		{"an invalid setpoint", true, false, 47.5, false},
		{"no latitude", true, true, NAN, false},
		{"a valid setpoint", true, true, 47.5, true},
	};
	stream("POSITION_TARGET_GLOBAL_INT", 20.0f);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		vehicle_control_mode_s mode{};
		mode.flag_control_position_enabled = c.position_control;
		publish(ORB_ID(vehicle_control_mode), mode);
		position_setpoint_triplet_s triplet{};
		triplet.timestamp = hrt_absolute_time();
		triplet.current.valid = c.valid;
		triplet.current.lat = c.lat;
		triplet.current.lon = 8.25;
		triplet.current.alt = 510.5f;
		publish(ORB_ID(position_setpoint_triplet), triplet);
		const auto msgs = run(200000, MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT, mavlink_msg_position_target_global_int_decode);

		if (!c.sent) {
			EXPECT_TRUE(msgs.empty());
			continue;
		}

		ASSERT_GE(msgs.size(), 3u);   // every scheduled time, without news
		EXPECT_EQ(msgs[0].coordinate_frame, MAV_FRAME_GLOBAL_INT);
		EXPECT_EQ(msgs[0].lat_int, 475000000);
		EXPECT_EQ(msgs[0].lon_int, 82500000);
		EXPECT_EQ(msgs[0].alt, 510.5f);
		EXPECT_EQ(msgs[0].vx, 1.0f);
		EXPECT_EQ(msgs[0].afz, -0.5f);
		EXPECT_EQ(msgs[0].yaw, 0.3f);
		EXPECT_EQ(msgs[0].yaw_rate, 0.1f);
	}
}

TEST_F(PositionStreams, AttitudeTargetFromTheAttitudeOrOnlyTheRatesSetpoint)
{
	vehicle_rates_setpoint_s rates{};
	rates.timestamp = hrt_absolute_time();
	rates.roll = 0.1f;
	rates.pitch = 0.2f;
	rates.yaw = 0.3f;
	publish(ORB_ID(vehicle_rates_setpoint), rates);
	vehicle_attitude_setpoint_s att{};
	att.timestamp = hrt_absolute_time();
	matrix::Quatf(matrix::Eulerf(0.1f, 0.0f, 1.0f)).copyTo(att.q_d);
	att.thrust_body[0] = 0.3f;
	att.thrust_body[2] = -0.4f;
	publish(ORB_ID(vehicle_attitude_setpoint), att);
	stream("ATTITUDE_TARGET");
	auto msgs = run(50000, MAVLINK_MSG_ID_ATTITUDE_TARGET, mavlink_msg_attitude_target_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].q[0], att.q_d[0]);
	EXPECT_EQ(msgs[0].q[3], att.q_d[3]);
	EXPECT_EQ(msgs[0].body_roll_rate, 0.1f);
	EXPECT_EQ(msgs[0].body_yaw_rate, 0.3f);
	// The norm of the thrust vector: sqrt(0.3² + 0.4²) = 0.5.
	EXPECT_NEAR(msgs[0].thrust, 0.5f, 1e-6f);
	EXPECT_EQ(msgs[0].type_mask, 0);

	// Rates while the attitude setpoint is fresh: nothing; once it is 0.5 s old: sent.
	rates.yaw = -0.7f;
	publish(ORB_ID(vehicle_rates_setpoint), rates);
	EXPECT_TRUE(run(300000, MAVLINK_MSG_ID_ATTITUDE_TARGET).empty());
	// Takes the attitude setpoint past 0.5 s: 50 + 300 + 300 ms have run since it was published.
	// The result is dropped because the waiting rates setpoint may go out in this time; the new
	// one published next is the one counted.
	run(300000, MAVLINK_MSG_ID_ATTITUDE_TARGET);
	rates.timestamp = hrt_absolute_time();
	publish(ORB_ID(vehicle_rates_setpoint), rates);
	msgs = run(50000, MAVLINK_MSG_ID_ATTITUDE_TARGET, mavlink_msg_attitude_target_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].body_yaw_rate, -0.7f);
	EXPECT_EQ(msgs[0].q[0], att.q_d[0]);   // with the last attitude setpoint
	EXPECT_EQ(msgs[0].time_boot_ms, (uint32_t)(rates.timestamp / 1000));
}

TEST_F(PositionStreams, ServoOutputRawOfTwoGroupsShareTheMessageId)
{
	for (int group = 0; group < 2; group++) {
		actuator_outputs_s o{};
		// Above 32 bits, while the message's time field has 32: the multiple of 2^32 falls away
		// and leaves 1000 for group 0 and 2000 for group 1.
		o.timestamp = 0x100000000ull * 3 + 1000 * (uint64_t)(group + 1);
		o.noutputs = 8;

		for (int i = 0; i < 16; i++) {
			o.output[i] = 1000.0f + 100.0f * (float)group + (float)i;
		}

		o.output[14] = -5.0f;      // below the field
		o.output[15] = 70000.0f;   // beyond it
		publish(ORB_ID(actuator_outputs), o, group);
	}

	stream("SERVO_OUTPUT_RAW_0");
	stream("SERVO_OUTPUT_RAW_1");
	const auto msgs = run(50000, MAVLINK_MSG_ID_SERVO_OUTPUT_RAW, mavlink_msg_servo_output_raw_decode);
	ASSERT_EQ(msgs.size(), 2u);

	// The order of the two messages is left open, so each is checked against its own port. A port
	// of at most 1 and the inequality after the loop together prove that each group was sent once.
	for (const mavlink_servo_output_raw_t &m : msgs) {
		SCOPED_TRACE(m.port);
		ASSERT_LE(m.port, 1);
		EXPECT_EQ(m.time_usec, 1000u * (m.port + 1u));   // the low 32 bits
		EXPECT_EQ(m.servo1_raw, 1000 + 100 * m.port);
		// Output 13, counted from 0. It is sent although noutputs is 8, so that count does not
		// limit this message, unlike ACTUATOR_OUTPUT_STATUS.
		EXPECT_EQ(m.servo14_raw, 1013 + 100 * m.port);
		EXPECT_EQ(m.servo15_raw, 0);
		EXPECT_EQ(m.servo16_raw, UINT16_MAX);
	}

	EXPECT_NE(msgs[0].port, msgs[1].port);
}

TEST_F(PositionStreams, ActuatorOutputStatusCarriesTheValidOutputs)
{
	struct Case {
		uint32_t noutputs;
		int copied;
	};
	// The topic holds 16 outputs and the message 32. With 4 valid outputs, numbers 4 to 15 hold
	// 1104 to 1115 in the topic but must arrive as 0. A count of 40 must not read past the 16,
	// though the active field still reports 40.
	const Case cases[] = {{4, 4}, {16, 16}, {40, 16}};
	stream("ACTUATOR_OUTPUT_STATUS");
	run(50000, MAVLINK_MSG_ID_ACTUATOR_OUTPUT_STATUS);

	for (const Case &c : cases) {
		SCOPED_TRACE(c.noutputs);
		actuator_outputs_s o{};
		o.timestamp = hrt_absolute_time();
		o.noutputs = c.noutputs;

		for (int i = 0; i < 16; i++) {
			o.output[i] = 1100.0f + (float)i;
		}

		publish(ORB_ID(actuator_outputs), o, 0);
		const auto msgs = run(50000, MAVLINK_MSG_ID_ACTUATOR_OUTPUT_STATUS, mavlink_msg_actuator_output_status_decode);
		ASSERT_EQ(msgs.size(), 1u);
		EXPECT_EQ(msgs[0].time_usec, o.timestamp);
		EXPECT_EQ(msgs[0].active, c.noutputs);

		for (int i = 0; i < 32; i++) {
			EXPECT_EQ(msgs[0].actuator[i], i < c.copied ? 1100.0f + (float)i : 0.0f) << i;
		}
	}
}

} // namespace

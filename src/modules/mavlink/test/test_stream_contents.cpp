// What the streams from RC_CHANNELS to GPS_RTCM_DATA put into their messages: the field
// filling of each, with the conversions, tables and limits, from topic records alone.

#include "streams/ALTITUDE.hpp"
#include "streams/CAMERA_IMAGE_CAPTURED.hpp"
#include "streams/DISTANCE_SENSOR.hpp"
#include "streams/EFI_STATUS.hpp"
#include "streams/ESC_INFO.hpp"
#include "streams/ESC_STATUS.hpp"
#include "streams/EXTENDED_SYS_STATE.hpp"
#include "streams/GPS_RTCM_DATA.hpp"
#include "streams/GPS_STATUS.hpp"
#include "streams/HIL_STATE_QUATERNION.hpp"
#include "streams/MANUAL_CONTROL.hpp"
#include "streams/MOUNT_ORIENTATION.hpp"
#include "streams/NAV_CONTROLLER_OUTPUT.hpp"
#include "streams/OBSTACLE_DISTANCE.hpp"
#include "streams/OPEN_DRONE_ID_BASIC_ID.hpp"
#include "streams/OPEN_DRONE_ID_LOCATION.hpp"
#include "streams/OPEN_DRONE_ID_SYSTEM.hpp"
#include "streams/OPTICAL_FLOW_RAD.hpp"
#include "streams/ORBIT_EXECUTION_STATUS.hpp"
#include "streams/RC_CHANNELS.hpp"
#include "streams/STORAGE_INFORMATION.hpp"
#include "streams/TRAJECTORY_REPRESENTATION_WAYPOINTS.hpp"
#include "streams/WIND_COV.hpp"
#include "streams/component_metadata_location.hpp"

#include <tav_test/bare_board.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// The board gives the chip identity that the remote-id serial number comes from.
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new tav_test::BareBoard("stream_contents"));

// Calls content() directly on a record, with no link or running stream. Channels from the count
// upwards must read UINT16_MAX, and the signal strength is limited to 0..255 and is 0 when there
// are no channels.
TEST(RcChannels, ChannelsAboveTheCountHaveNoValueAndRssiNeedsAChannel)
{
	struct Case {
		uint8_t count;
		int32_t rssi;
		uint8_t expect_rssi;
	};
	// An rssi of 300 is held at 255 and -4 at 0; 80 is dropped to 0 with no channel but kept with
	// one.
	const Case cases[] = {{0, 80, 0}, {1, 80, 80}, {8, 255, 255}, {18, 300, 255}, {6, -4, 0}};

	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "count " << (int)c.count << " rssi " << c.rssi);
		input_rc_s rc{};
		rc.timestamp = 12345678;
		rc.channel_count = c.count;
		rc.rssi = c.rssi;

		// All 18 values are filled whatever the count, so a channel copied past the count would
		// show as 1000 + i instead of UINT16_MAX.
		for (int i = 0; i < 18; i++) {
			rc.values[i] = (uint16_t)(1000 + i);
		}

		const mavlink_rc_channels_t m = MavlinkStreamRcChannels::content(rc);
		// 12345678 µs is 12345.678 ms; the fraction is cut, not rounded up to 12346.
		EXPECT_EQ(m.time_boot_ms, 12345u);
		EXPECT_EQ(m.chancount, c.count);
		EXPECT_EQ(m.rssi, c.expect_rssi);
		// The message has a separate field for each channel; the array lets one loop compare them
		// by index.
		const uint16_t chans[18] = {m.chan1_raw, m.chan2_raw, m.chan3_raw, m.chan4_raw, m.chan5_raw, m.chan6_raw,
					    m.chan7_raw, m.chan8_raw, m.chan9_raw, m.chan10_raw, m.chan11_raw, m.chan12_raw,
					    m.chan13_raw, m.chan14_raw, m.chan15_raw, m.chan16_raw, m.chan17_raw, m.chan18_raw
					   };

		for (int i = 0; i < 18; i++) {
			EXPECT_EQ(chans[i], i < c.count ? 1000 + i : UINT16_MAX) << "channel " << i + 1;
		}
	}
}

// Stick axes are scaled by 1000 and held at the limit, and an axis that is NaN reads 0. Switch
// positions are packed into the button bits, two bits for each switch.
TEST(ManualControl, AxesAndSwitchButtons)
{
	manual_control_setpoint_s sp{};
	sp.pitch = 0.5f;
	sp.roll = -0.25f;
	sp.throttle = 1.5f;   // beyond the stick range: held at the axis limit
	sp.yaw = NAN;
	manual_control_switches_s sw{};
	sw.loiter_switch = manual_control_switches_s::SWITCH_POS_ON;      // 1 << 6
	sw.return_switch = manual_control_switches_s::SWITCH_POS_OFF;     // 3 << 2
	sw.offboard_switch = manual_control_switches_s::SWITCH_POS_MIDDLE; // 2 << 10
	sw.kill_switch = manual_control_switches_s::SWITCH_POS_ON;        // 1 << 12

	mavlink_manual_control_t m = MavlinkStreamManualControl::content(sp, &sw, 7);
	EXPECT_EQ(m.target, 7);
	EXPECT_EQ(m.x, 500);
	EXPECT_EQ(m.y, -250);
	EXPECT_EQ(m.z, 1000);
	EXPECT_EQ(m.r, 0);
	// The two-bit groups do not overlap, so OR is the same as a sum here: 64 + 12 + 2048 + 4096 =
	// 6220.
	EXPECT_EQ(m.buttons, (1 << 6) | (3 << 2) | (2 << 10) | (1 << 12));

	// The switches are optional: a null pointer gives no buttons.
	m = MavlinkStreamManualControl::content(sp, nullptr, 7);
	EXPECT_EQ(m.buttons, 0);
}

// Takeoff, land and loiter points have a command of their own; a position point and the unknown
// type 255 both give UINT16_MAX.
TEST(TrajectoryWaypoints, CommandsByPointTypeAndValidCount)
{
	vehicle_trajectory_waypoint_s traj{};
	traj.timestamp = 777;
	const uint8_t types[5] = {position_setpoint_s::SETPOINT_TYPE_TAKEOFF, position_setpoint_s::SETPOINT_TYPE_LAND,
				  position_setpoint_s::SETPOINT_TYPE_LOITER, position_setpoint_s::SETPOINT_TYPE_POSITION, 255
				 };
	const uint16_t commands[5] = {22, 21, 17, UINT16_MAX, UINT16_MAX};

	for (int i = 0; i < 5; i++) {
		traj.waypoints[i].type = types[i];
		// Point 2 is the invalid one, in the middle on purpose: valid_points is then a count of 4
		// and not the index of the first gap.
		traj.waypoints[i].point_valid = i != 2;
		traj.waypoints[i].position[2] = -(float)i;
		traj.waypoints[i].yaw_speed = 0.1f * (float)i;
	}

	const mavlink_trajectory_representation_waypoints_t m = MavlinkStreamTrajectoryRepresentationWaypoints::content(traj);
	EXPECT_EQ(m.time_usec, 777u);
	EXPECT_EQ(m.valid_points, 4);

	// The invalid point is compared as well: its command, height and yaw speed are passed on like
	// those of the others.
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(m.command[i], commands[i]) << "point " << i;
		EXPECT_FLOAT_EQ(m.pos_z[i], -(float)i);
		EXPECT_FLOAT_EQ(m.vel_yaw[i], 0.1f * (float)i);
	}
}

// A NaN distance must reach the receiver as -1, while a known one passes through unchanged. The
// flow values differ from one another so that swapped axes would be noticed.
TEST(OpticalFlowRad, UnknownDistanceIsMinusOne)
{
	vehicle_optical_flow_s flow{};
	flow.timestamp = 2000;
	flow.timestamp_sample = 1500;
	flow.pixel_flow[0] = 0.01f;
	flow.pixel_flow[1] = -0.02f;
	flow.delta_angle[2] = 0.003f;
	flow.integration_timespan_us = 20000;
	flow.quality = 200;
	flow.distance_m = NAN;
	mavlink_optical_flow_rad_t m = MavlinkStreamOpticalFlowRad::content(flow, 0);
	// The time is that of the sample, 1500, and not the 2000 at which the record was published.
	EXPECT_EQ(m.time_usec, 1500u);
	EXPECT_EQ(m.integration_time_us, 20000u);
	EXPECT_FLOAT_EQ(m.integrated_y, -0.02f);
	EXPECT_FLOAT_EQ(m.integrated_zgyro, 0.003f);
	EXPECT_EQ(m.quality, 200);
	EXPECT_EQ(m.distance, -1.0f);
	flow.distance_m = 3.5f;
	m = MavlinkStreamOpticalFlowRad::content(flow, 0);
	EXPECT_EQ(m.distance, 3.5f);
}

// Checks the distance field's rounding and limits first, then the angles in degrees, then the two
// errors with and without a TECS record.
TEST(NavControllerOutput, RoundingLimitsAndTheMissingTecs)
{
	struct Case {
		float wp_dist;
		uint16_t expect;
	};
	// Halves round up: 12.5 gives 13. Converting a float outside the range of uint16_t is
	// undefined in C++, so large, negative and NaN distances have to be settled before the cast.
	const Case cases[] = {{12.4f, 12}, {12.5f, 13}, {70000.0f, 65535}, {-3.0f, 0}, {NAN, 0}, {INFINITY, 65535}};
	position_controller_status_s status{};
	status.nav_roll = 0.1f;
	status.nav_bearing = -1.0f;        // -57.3°
	status.target_bearing = 3.14159265f;
	vehicle_global_position_s gpos{};
	gpos.alt = 488.0f;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.wp_dist);
		status.wp_dist = c.wp_dist;
		EXPECT_EQ(MavlinkStreamNavControllerOutput::content(status, nullptr, gpos).wp_dist, c.expect);
	}

	// The loop has left an infinite distance in status; the checks from here on look at other
	// fields.
	mavlink_nav_controller_output_t m = MavlinkStreamNavControllerOutput::content(status, nullptr, gpos);
	// Radians become degrees: 0.1 × 57.29578 = 5.7296. The bearings are whole degrees, so -57.3
	// becomes -57.
	EXPECT_NEAR(m.nav_roll, 5.7296f, 1e-3f);
	EXPECT_EQ(m.nav_bearing, -57);
	EXPECT_EQ(m.target_bearing, 180);
	// A multicopter has no TECS: no altitude error of the whole altitude.
	EXPECT_EQ(m.alt_error, 0.0f);
	EXPECT_EQ(m.aspd_error, 0.0f);

	tecs_status_s tecs{};
	tecs.altitude_sp = 500.0f;
	tecs.true_airspeed_filtered = 17.0f;
	tecs.true_airspeed_sp = 15.0f;
	m = MavlinkStreamNavControllerOutput::content(status, &tecs, gpos);
	// The two errors have opposite senses. Altitude is setpoint minus actual, 500 - 488 = 12, and
	// airspeed is actual minus setpoint, 17 - 15 = 2.
	EXPECT_FLOAT_EQ(m.alt_error, 12.0f);
	EXPECT_FLOAT_EQ(m.aspd_error, 2.0f);
}

// Degrees become integers of 10^-7 degree and metres become millimetres, while the UTC time stays
// in microseconds and the boot time goes to milliseconds.
TEST(CameraImageCaptured, PositionInItsIntegerUnits)
{
	camera_capture_s c{};
	c.timestamp = 5000000;
	c.timestamp_utc = 1700000000123456ull;
	c.seq = 41;
	c.lat = 47.3977419;
	// The last digit is a single step of the message's unit. A float near 122 has steps of about 8
	// × 10^-6 degree and would lose it, so the scaling has to be done in double.
	c.lon = -122.0000001;
	c.alt = 488.25f;
	c.ground_distance = 30.5f;
	c.q[0] = 1.0f;
	c.result = 1;
	const mavlink_camera_image_captured_t m = MavlinkStreamCameraImageCaptured::content(c);
	EXPECT_EQ(m.time_boot_ms, 5000u);
	EXPECT_EQ(m.time_utc, 1700000000123456ull);
	EXPECT_EQ(m.camera_id, 1);
	EXPECT_EQ(m.lat, 473977419);
	EXPECT_EQ(m.lon, -1220000001);
	EXPECT_EQ(m.alt, 488250);
	EXPECT_EQ(m.relative_alt, 30500);
	EXPECT_EQ(m.image_index, 41);
	EXPECT_EQ(m.capture_result, 1);
	EXPECT_EQ(m.q[0], 1.0f);
}

// Metres become centimetres and square metres become square centimetres, each held within its
// unsigned field.
TEST(DistanceSensor, TypesCentimetresAndCovarianceWithinTheirFields)
{
	struct Case {
		uint8_t type;
		float distance, variance;
		uint8_t expect_type;
		uint16_t expect_cm;
		uint8_t expect_covariance;
	};
	// The variance is scaled by 10^4: 0.0004 m² is 4 cm² and 0.01 m² is 100. Type 3 is reported as
	// 0, and a negative distance or variance also ends at 0.
	const Case cases[] = {
		{0, 1.234f, 0.0004f, 0, 123, 4},
		{1, 0.5f, 0.0f, 1, 50, 0},
		{2, 12.0f, 0.01f, 2, 1200, 100},
		{3, 700.0f, 0.03f, 0, 65535, 255},   // 700 m and 300 cm² do not fit: the field's limit
		{0, -1.0f, -1.0f, 0, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.distance);
		distance_sensor_s s{};
		s.timestamp = 3000;
		s.type = c.type;
		s.current_distance = c.distance;
		s.min_distance = 0.1f;
		s.max_distance = 40.0f;
		s.variance = c.variance;
		s.orientation = distance_sensor_s::ROTATION_DOWNWARD_FACING;
		const mavlink_distance_sensor_t m = MavlinkStreamDistanceSensor::content(s, 2);
		EXPECT_EQ(m.id, 2);
		EXPECT_EQ(m.time_boot_ms, 3u);
		EXPECT_EQ(m.type, c.expect_type);
		EXPECT_EQ(m.current_distance, c.expect_cm);
		EXPECT_EQ(m.min_distance, 10);
		EXPECT_EQ(m.max_distance, 4000);
		EXPECT_EQ(m.covariance, c.expect_covariance);
		EXPECT_EQ(m.orientation, 25);
	}
}

// The two states of the message come from different records, so they are tested apart, with a null
// pointer for the record that a half does not need.
TEST(ExtendedSysState, VtolAndLandedStates)
{
	struct Vtol {
		bool is_vtol, in_transition, to_fw;
		uint8_t vehicle_type;
		uint8_t expect;
	};
	// During a transition its direction decides and not the vehicle type: the second row is still
	// a rotary wing but gives 1, the third still a fixed wing but gives 2. Outside a transition
	// the type decides between 3 and 4.
	const Vtol vtols[] = {
		{false, false, false, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, 0},
		{true, true, true, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, 1},
		{true, true, false, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, 2},
		{true, false, false, vehicle_status_s::VEHICLE_TYPE_ROTARY_WING, 3},
		{true, false, false, vehicle_status_s::VEHICLE_TYPE_FIXED_WING, 4},
	};
	// These two are passed by reference and must exist even where they say nothing; zeroed, they
	// mean no automatic mode and no valid setpoint.
	const vehicle_control_mode_s no_auto{};
	const position_setpoint_triplet_s no_triplet{};

	for (const Vtol &v : vtols) {
		vehicle_status_s status{};
		status.is_vtol = v.is_vtol;
		status.in_transition_mode = v.in_transition;
		status.in_transition_to_fw = v.to_fw;
		status.vehicle_type = v.vehicle_type;
		EXPECT_EQ(MavlinkStreamExtendedSysState::content(&status, nullptr, no_auto, no_triplet).vtol_state, v.expect);
		// Without a land detector record the landed state is 0, unknown, rather than on the ground
		// or in the air.
		EXPECT_EQ(MavlinkStreamExtendedSysState::content(&status, nullptr, no_auto, no_triplet).landed_state, 0);
	}

	struct Landed {
		bool landed, auto_on, sp_valid;
		uint8_t sp_type;
		uint8_t expect;
	};
	// Being landed wins over a takeoff setpoint. In the air, a takeoff or land setpoint counts
	// only in automatic mode and while it is valid; otherwise the state is plain 2.
	const Landed landed[] = {
		{true, true, true, position_setpoint_s::SETPOINT_TYPE_TAKEOFF, 1},
		{false, false, true, position_setpoint_s::SETPOINT_TYPE_TAKEOFF, 2},
		{false, true, true, position_setpoint_s::SETPOINT_TYPE_TAKEOFF, 3},
		{false, true, true, position_setpoint_s::SETPOINT_TYPE_LAND, 4},
		{false, true, false, position_setpoint_s::SETPOINT_TYPE_LAND, 2},
		{false, true, true, position_setpoint_s::SETPOINT_TYPE_POSITION, 2},
	};

	for (const Landed &l : landed) {
		vehicle_land_detected_s land{};
		land.landed = l.landed;
		vehicle_control_mode_s mode{};
		mode.flag_control_auto_enabled = l.auto_on;
		position_setpoint_triplet_s triplet{};
		triplet.current.valid = l.sp_valid;
		triplet.current.type = l.sp_type;
		EXPECT_EQ(MavlinkStreamExtendedSysState::content(nullptr, &land, mode, triplet).landed_state, l.expect);
	}
}

// Adds the sources step by step and watches which altitudes change. The local z axis points down,
// so z = -20 is 20 m above the origin.
TEST(Altitude, EachAltitudeFromItsReference)
{
	vehicle_air_data_s air{};
	// The barometer differs from the 490 m that the local frame gives, so the value of
	// altitude_amsl shows which source was used.
	air.baro_alt_meter = 480.0f;
	vehicle_local_position_s lpos{};
	lpos.z_valid = true;
	lpos.z = -20.0f;
	lpos.ref_alt = 470.0f;
	home_position_s home{};
	home.valid_alt = true;
	home.z = -2.0f;

	// Nothing known: every altitude NaN.
	mavlink_altitude_t m = MavlinkStreamAltitude::content(nullptr, nullptr, nullptr, 99);
	EXPECT_EQ(m.time_usec, 99u);
	EXPECT_TRUE(std::isnan(m.altitude_monotonic) && std::isnan(m.altitude_amsl) && std::isnan(m.altitude_local)
		    && std::isnan(m.altitude_relative) && std::isnan(m.altitude_terrain) && std::isnan(m.bottom_clearance));

	// A local frame without a global origin: above sea level is the barometric altitude.
	m = MavlinkStreamAltitude::content(&air, &lpos, nullptr, 99);
	EXPECT_EQ(m.altitude_monotonic, 480.0f);
	EXPECT_EQ(m.altitude_amsl, 480.0f);
	EXPECT_EQ(m.altitude_local, 20.0f);
	EXPECT_EQ(m.altitude_relative, 20.0f);
	// dist_bottom_valid is still false, so the clearance stays NaN and not 0, which would read as
	// touching the ground.
	EXPECT_TRUE(std::isnan(m.bottom_clearance));

	lpos.z_global = true;
	lpos.dist_bottom_valid = true;
	lpos.dist_bottom = 15.0f;
	m = MavlinkStreamAltitude::content(&air, &lpos, &home, 99);
	// With a global origin, the height above sea level is ref_alt - z = 470 + 20.
	EXPECT_EQ(m.altitude_amsl, 490.0f);
	// Measured from home, which lies 2 m above the origin: -2 - (-20) = 18.
	EXPECT_EQ(m.altitude_relative, 18.0f);
	EXPECT_EQ(m.bottom_clearance, 15.0f);
	// Height of the ground in the local frame: 20 m up less 15 m of clearance.
	EXPECT_EQ(m.altitude_terrain, 5.0f);

	// An invalid home altitude is the same as no home: the relative altitude falls back to the
	// local 20 m and home.z is ignored.
	home.valid_alt = false;
	EXPECT_EQ(MavlinkStreamAltitude::content(&air, &lpos, &home, 99).altitude_relative, 20.0f);
}

// A valid z is not enough for wind_alt, because ref_alt means something only with a global origin.
// Until then the field is NaN, and afterwards it is 400 + 10 = 410.
TEST(WindCov, AltitudeOnlyWithAGlobalZ)
{
	wind_s wind{};
	wind.timestamp = 10;
	wind.windspeed_north = 3.0f;
	wind.windspeed_east = -1.0f;
	wind.variance_north = 0.25f;
	wind.variance_east = 0.5f;
	vehicle_local_position_s lpos{};
	lpos.z_valid = true;
	lpos.z = -10.0f;
	lpos.ref_alt = 400.0f;
	mavlink_wind_cov_t m = MavlinkStreamWindCov::content(wind, lpos);
	EXPECT_EQ(m.wind_x, 3.0f);
	EXPECT_EQ(m.wind_y, -1.0f);
	// The single horizontal variance is the sum of the two axes, 0.25 + 0.5.
	EXPECT_EQ(m.var_horiz, 0.75f);
	EXPECT_EQ(m.wind_z, 0.0f);
	EXPECT_TRUE(std::isnan(m.wind_alt));
	lpos.z_global = true;
	m = MavlinkStreamWindCov::content(wind, lpos);
	EXPECT_EQ(m.wind_alt, 410.0f);
}

// The absolute yaw is vehicle heading plus mount yaw, brought into 0 to 360 degrees.
TEST(MountOrientation, AbsoluteYawWrapsToAFullTurn)
{
	struct Case {
		float heading, mount_yaw, expect_deg;
	};
	// 3 + 1 = 4 rad is past half a turn and stays 229.18° instead of becoming negative. -1 - 0.5 =
	// -1.5 rad gets a full turn added and becomes 274.06°.
	const Case cases[] = {{3.0f, 1.0f, 229.18312f}, {-1.0f, -0.5f, 274.05634f}, {0.5f, 0.0f, 28.647888f}};

	for (const Case &c : cases) {
		mount_orientation_s mount{};
		mount.timestamp = 4000;
		mount.attitude_euler_angle[0] = 0.1f;
		mount.attitude_euler_angle[2] = c.mount_yaw;
		vehicle_local_position_s lpos{};
		lpos.heading = c.heading;
		const mavlink_mount_orientation_t m = MavlinkStreamMountOrientation::content(mount, lpos);
		EXPECT_NEAR(m.yaw_absolute, c.expect_deg, 1e-3f);
		EXPECT_NEAR(m.roll, 5.729578f, 1e-4f);
		// The yaw relative to the vehicle is not wrapped: -0.5 rad stays -28.65°.
		EXPECT_NEAR(m.yaw, c.mount_yaw * 57.295776f, 1e-4f);
		EXPECT_EQ(m.time_boot_ms, 4u);
	}
}

// One call covers all the conversions: position to 10^-7 degree and millimetres, speed to cm/s,
// acceleration to thousandths of g.
TEST(HilStateQuaternion, SpeedsAndAccelerationsInTheirUnitsAndLimits)
{
	vehicle_attitude_s att{};
	att.timestamp = 123;
	att.q[0] = 1.0f;
	vehicle_angular_velocity_s rates{};
	rates.xyz[2] = 0.5f;
	vehicle_global_position_s gpos{};
	gpos.lat = 47.3977419;
	gpos.lon = 8.5455938;
	gpos.alt = 488.0f;
	vehicle_local_position_s lpos{};
	lpos.vx = 1.234f;
	lpos.vy = -400.0f;   // beyond the 16-bit cm/s field
	lpos.vz = 0.0f;
	lpos.ax = 9.80665f;
	lpos.az = -4.903325f;
	const mavlink_hil_state_quaternion_t m = MavlinkStreamHilStateQuaternion::content(att, rates, gpos, lpos);
	EXPECT_EQ(m.time_usec, 123u);
	EXPECT_EQ(m.attitude_quaternion[0], 1.0f);
	EXPECT_EQ(m.yawspeed, 0.5f);
	EXPECT_EQ(m.lat, 473977419);
	EXPECT_EQ(m.lon, 85455938);
	EXPECT_EQ(m.alt, 488000);
	EXPECT_EQ(m.vx, 123);
	// -400 m/s is -40000 cm/s. Wrapped into 16 bits it would read +25536, a fast flight in the
	// opposite direction, so it is held at the lowest value.
	EXPECT_EQ(m.vy, INT16_MIN);
	EXPECT_EQ(m.xacc, 1000);   // one g in mG
	EXPECT_EQ(m.zacc, -500);
}

// The same integer fields x and y hold degrees or metres, and the frame selects the scale.
TEST(OrbitExecutionStatus, CentreScaledByItsFrame)
{
	orbit_status_s orbit{};
	orbit.timestamp = 55;
	orbit.radius = -30.0f;
	orbit.frame = MAV_FRAME_GLOBAL_INT;
	orbit.x = 47.3977419;
	orbit.y = 8.5455938;
	orbit.z = 500.0f;
	mavlink_orbit_execution_status_t m = MavlinkStreamOrbitExecutionStatus::content(orbit);
	EXPECT_EQ(m.x, 473977419);
	EXPECT_EQ(m.y, 85455938);
	// The sign of the radius is kept and not made positive.
	EXPECT_EQ(m.radius, -30.0f);
	EXPECT_EQ(m.frame, MAV_FRAME_GLOBAL_INT);
	// A local centre of 300 m would not fit in degrees × 10^7; metres × 10^4 does.
	orbit.frame = MAV_FRAME_LOCAL_NED;
	// 300 × 10^7 is 3 × 10^9, above the int32 limit of about 2.147 × 10^9; 300 × 10^4 is 3000000.
	orbit.x = 300.0;
	orbit.y = -12.5;
	m = MavlinkStreamOrbitExecutionStatus::content(orbit);
	EXPECT_EQ(m.x, 3000000);
	EXPECT_EQ(m.y, -125000);
}

// All 72 sectors are filled with values that depend on their index, so the last one, 710, shows
// that the whole array was copied in place.
TEST(ObstacleDistance, SectorsAndTheirWidth)
{
	obstacle_distance_s o{};
	o.timestamp = 9;
	o.frame = obstacle_distance_s::MAV_FRAME_BODY_FRD;
	o.sensor_type = obstacle_distance_s::MAV_DISTANCE_SENSOR_LASER;

	for (int i = 0; i < 72; i++) {
		o.distances[i] = (uint16_t)(i * 10);
	}

	o.increment = 2.5f;
	o.min_distance = 20;
	o.max_distance = 1500;
	o.angle_offset = -5.0f;
	const mavlink_obstacle_distance_t m = MavlinkStreamObstacleDistance::content(o);
	EXPECT_EQ(m.distances[71], 710);
	// The integer width can only approximate 2.5° and is rounded up to 3; the float field beside
	// it carries the exact width.
	EXPECT_EQ(m.increment, 3);
	EXPECT_EQ(m.increment_f, 2.5f);
	EXPECT_EQ(m.min_distance, 20);
	EXPECT_EQ(m.max_distance, 1500);
	EXPECT_EQ(m.angle_offset, -5.0f);
	EXPECT_EQ(m.frame, 12);
}

TEST(OpenDroneIdBasicId, AircraftTypeOfEverySystemTypeAndTheSerialNumber)
{
	// (system type, remote-id type) as the remote-id standard pairs them.
	const uint8_t table[][2] = {
		{0, 15}, {1, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 0}, {6, 0}, {7, 10}, {8, 8}, {9, 12}, {10, 14}, {11, 15},
		{12, 15}, {13, 2}, {14, 2}, {15, 2}, {16, 5}, {17, 7}, {18, 0}, {19, 4}, {22, 4}, {25, 4}, {26, 0}, {27, 0},
		{28, 11}, {29, 2}, {30, 0}, {36, 0}, {37, 11}, {38, 0}, {42, 0}, {43, 15}, {100, 15}, {255, 15},
	};

	for (const auto &row : table) {
		EXPECT_EQ(MavlinkStreamOpenDroneIdBasicId::ua_type_of(row[0]), row[1]) << "system type " << (int)row[0];
	}

	vehicle_status_s status{};
	status.system_type = 2;
	// The same lookup seen through the whole message: system type 2 gives aircraft type 2.
	const mavlink_open_drone_id_basic_id_t m = MavlinkStreamOpenDroneIdBasicId::content(status);
	EXPECT_EQ(m.id_type, 1);
	EXPECT_EQ(m.ua_type, 2);
	EXPECT_EQ(m.target_system, 0);
	// Twenty characters and the terminating zero.
	char guid[21];
	ASSERT_EQ(board_get_tav_guid_formated(guid, sizeof(guid)), 20);
	// The id field is 20 bytes with no room for a terminator, so the length is given explicitly;
	// reading it as a C string would run past its end.
	EXPECT_EQ(std::string((const char *)m.uas_id, 20), std::string(guid));
}

// Holds the set of optional sources that the location message is built from, and a fixed time, so
// that ages are the same on each run. A test sets only the sources it is about and calls
// location(). The sources are pointers to records in the test body, so a record can be changed
// between two calls, and it must still exist when location() runs.
class OpenDroneIdLocation : public ::testing::Test
{
protected:
	// Microseconds, that is 100 s; large enough to subtract a record's age without wrapping below
	// zero.
	static constexpr hrt_abstime NOW = 100000000;

	mavlink_open_drone_id_location_t location(bool *contributed = nullptr)
	{
		// Starts false, so a true result can only have been set by content().
		bool any = false;
		const mavlink_open_drone_id_location_t m = MavlinkStreamOpenDroneIdLocation::content(src, NOW, &any);

		if (contributed != nullptr) {
			*contributed = any;
		}

		return m;
	}

	// A record 200 ms old, with latitude and longitude in 10^-7 degree and altitude in
	// millimetres. Velocity is not marked valid and no UTC time is set; tests that need them add
	// them.
	sensor_gps_s gps_with_fix(uint8_t fix_type)
	{
		sensor_gps_s g{};
		g.timestamp = NOW - 200000;
		g.fix_type = fix_type;
		g.lat = 473977419;
		g.lon = 85455938;
		g.alt = 488123;
		g.eph = 2.0f;
		g.epv = 4.0f;
		return g;
	}

	MavlinkStreamOpenDroneIdLocation::Sources src;
};

// The values for unknown lie outside the range of real ones: a direction of 36100 is more than a
// full turn in hundredths of a degree, and -1000 m is no plausible altitude.
TEST_F(OpenDroneIdLocation, UnknownValuesWithoutSources)
{
	// Starts true, so that the check below proves the flag was written.
	bool contributed = true;
	const mavlink_open_drone_id_location_t m = location(&contributed);
	EXPECT_FALSE(contributed);
	EXPECT_EQ(m.altitude_geodetic, -1000.0f);
	EXPECT_EQ(m.altitude_barometric, -1000.0f);
	EXPECT_EQ(m.height, -1000.0f);
	EXPECT_EQ(m.timestamp, 65535.0f);
	EXPECT_EQ(m.direction, 36100);
	EXPECT_EQ(m.speed_horizontal, 25500);
	EXPECT_EQ(m.speed_vertical, 6300);
	EXPECT_EQ(m.status, 0);
	EXPECT_EQ(m.latitude, 0);
}

TEST_F(OpenDroneIdLocation, AccuracyClasses)
{
	struct Case {
		float value;
		uint8_t horizontal, vertical, speed;
	};
	const Case cases[] = {
		{0.2f, 12, 6, 4}, {0.5f, 12, 6, 3}, {0.99f, 12, 6, 3}, {1.0f, 11, 5, 2}, {2.9f, 11, 5, 2}, {3.0f, 10, 4, 1},
		{9.9f, 10, 4, 1}, {10.0f, 9, 3, 0}, {24.0f, 9, 3, 0}, {29.0f, 9, 2, 0}, {44.0f, 0, 2, 0}, {100.0f, 0, 1, 0},
		{150.0f, 0, 0, 0}, {NAN, 0, 0, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_EQ(MavlinkStreamOpenDroneIdLocation::horizontal_accuracy_of(c.value), c.horizontal);
		EXPECT_EQ(MavlinkStreamOpenDroneIdLocation::vertical_accuracy_of(c.value), c.vertical);
		EXPECT_EQ(MavlinkStreamOpenDroneIdLocation::speed_accuracy_of(c.value), c.speed);
	}
}

// A fix of type 2 gives latitude and longitude but no altitude, and both accuracies then stay 0.
// From type 3 on everything is filled.
TEST_F(OpenDroneIdLocation, PositionByFixType)
{
	struct Case {
		uint8_t fix;
		bool position, altitude;
	};
	const Case cases[] = {{0, false, false}, {1, false, false}, {2, true, false}, {3, true, true}, {6, true, true}};

	for (const Case &c : cases) {
		SCOPED_TRACE((int)c.fix);
		const sensor_gps_s gps = gps_with_fix(c.fix);
		// Only the address is stored, so the record needs a name and a lifetime beyond the call
		// below; each pass sets the pointer anew.
		src.gps = &gps;
		const mavlink_open_drone_id_location_t m = location();
		EXPECT_EQ(m.latitude, c.position ? 473977419 : 0);
		EXPECT_EQ(m.longitude, c.position ? 85455938 : 0);
		EXPECT_FLOAT_EQ(m.altitude_geodetic, c.altitude ? 488.123f : -1000.0f);
		// From gps_with_fix(): a horizontal error of 2 m is class 11 and a vertical one of 4 m is
		// class 4.
		EXPECT_EQ(m.horizontal_accuracy, c.altitude ? 11 : 0);
		EXPECT_EQ(m.vertical_accuracy, c.altitude ? 4 : 0);
	}
}

// Speeds are in cm/s and direction in hundredths of a degree. Too high a speed must end at the
// highest real value, 25425 or 6200, and not at 25500 or 6300, which mean unknown.
TEST_F(OpenDroneIdLocation, SpeedsDirectionAndTheirLimits)
{
	struct Case {
		float vn, ve, vd, cog;
		uint16_t direction, horizontal;
		int16_t vertical;
	};
	// First row: 3 north and 4 east make 5 m/s, 500; 1.5 m/s upwards is -1.5 down, so the sign
	// turns to give 150; 0.5 rad is 28.65°. In the third row the course is 359.9994°, which rounds
	// to 36000 and has to become 0.
	const Case cases[] = {
		{3.0f, 4.0f, -1.5f, 0.5f, 2865, 500, 150},
		{300.0f, 0.0f, 100.0f, 0.0f, 0, 25425, -6200},        // faster than the field: the highest speed
		{0.0f, -1.0f, -70.0f, -0.00001f, 0, 100, 6200},       // just under a full turn rounds to north
		{0.0f, -1.0f, 0.0f, -1.5707964f, 27000, 100, 0},
		{1.0f, 0.0f, 0.0f, NAN, 36100, 100, 0},               // unknown course
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.vn);
		sensor_gps_s gps = gps_with_fix(3);
		gps.vel_ned_valid = true;
		gps.vel_n_m_s = c.vn;
		gps.vel_e_m_s = c.ve;
		gps.vel_d_m_s = c.vd;
		gps.cog_rad = c.cog;
		gps.s_variance_m_s = 0.5f;
		src.gps = &gps;
		const mavlink_open_drone_id_location_t m = location();
		EXPECT_EQ(m.direction, c.direction);
		EXPECT_EQ(m.speed_horizontal, c.horizontal);
		EXPECT_EQ(m.speed_vertical, c.vertical);
		EXPECT_EQ(m.speed_accuracy, 3);
	}

	// Without a valid velocity the speeds stay unknown.
	sensor_gps_s gps = gps_with_fix(3);
	// The speed is set but vel_ned_valid is left false, so the 5 m/s must not appear.
	gps.vel_n_m_s = 5.0f;
	src.gps = &gps;
	EXPECT_EQ(location().speed_horizontal, 25500);
}

// The field counts seconds from the last full hour, not from 1970: 13 minutes and 20.123 s make
// 800.123.
TEST_F(OpenDroneIdLocation, TimeAfterTheFullHour)
{
	sensor_gps_s gps = gps_with_fix(3);
	gps.time_utc_usec = 1700000000123456ull;   // 22:13:20.123 UTC
	src.gps = &gps;
	mavlink_open_drone_id_location_t m = location();
	EXPECT_NEAR(m.timestamp, 800.123f, 1e-3f);
	EXPECT_EQ(m.timestamp_accuracy, 10);
	// The age is NOW minus this timestamp: 1.5 s here, 0.2 s before. It affects only the accuracy;
	// the time itself is still sent and the age is not added to it.
	gps.timestamp = NOW - 1500000;   // older than 1 s: the accuracy is unknown
	m = location();
	EXPECT_NEAR(m.timestamp, 800.123f, 1e-3f);
	EXPECT_EQ(m.timestamp_accuracy, 0);
}

// The sources pile up in src from step to step, so the later status checks still see the land
// detector saying airborne.
TEST_F(OpenDroneIdLocation, StatusBaroAndHeight)
{
	vehicle_land_detected_s land{};
	land.landed = true;
	src.land = &land;
	EXPECT_EQ(location().status, 1);
	land.landed = false;
	EXPECT_EQ(location().status, 2);

	vehicle_status_s status{};
	status.failsafe = true;
	src.status = &status;
	EXPECT_EQ(location().status, 2);   // a failsafe while disarmed is no emergency
	// Armed and in failsafe together give 3, which takes precedence over the airborne 2.
	status.arming_state = vehicle_status_s::ARMING_STATE_ARMED;
	EXPECT_EQ(location().status, 3);

	vehicle_air_data_s air{};
	air.baro_alt_meter = 501.5f;
	src.air_data = &air;
	vehicle_local_position_s lpos{};
	lpos.ref_alt = 480.0f;
	lpos.z = -30.0f;
	home_position_s home{};
	home.alt = 482.0f;
	src.height_lpos = &lpos;
	src.home = &home;
	bool contributed = false;
	const mavlink_open_drone_id_location_t m = location(&contributed);
	EXPECT_TRUE(contributed);
	EXPECT_EQ(m.altitude_barometric, 501.5f);
	EXPECT_EQ(m.barometer_accuracy, 1);
	EXPECT_EQ(m.height_reference, 0);
	// Height above home: the vehicle is at 480 + 30 = 510 m and home at 482 m.
	EXPECT_EQ(m.height, 28.0f);
}

// The operator's position is taken from home, and the time becomes whole seconds from the start of
// 2019, which is 1546300800 in Unix time.
TEST(OpenDroneIdSystem, OperatorAtHomeAndSecondsSince2019)
{
	home_position_s home{};
	home.lat = 47.3977419;
	home.lon = 8.5455938;
	home.alt = 488.5f;
	struct Case {
		uint64_t utc_us;
		uint32_t expect;
	};
	// Seconds since 1970 do not fit a float to the second; the count is exact.
	const Case cases[] = {{1700000000999999ull, 153699200}, {1546300801000000ull, 1}, {1500000000000000ull, 0}, {0, 0}};

	for (const Case &c : cases) {
		sensor_gps_s gps{};
		gps.time_utc_usec = c.utc_us;
		const mavlink_open_drone_id_system_t m = MavlinkStreamOpenDroneIdSystem::content(home, gps);
		EXPECT_EQ(m.timestamp, c.expect) << c.utc_us;
		EXPECT_EQ(m.operator_latitude, 473977419);
		EXPECT_EQ(m.operator_longitude, 85455938);
		EXPECT_EQ(m.operator_altitude_geo, 488.5f);
		EXPECT_EQ(m.area_count, 1);
		// No ceiling or floor is known, and -1000 m says so, as in the location message.
		EXPECT_EQ(m.area_ceiling, -1000.0f);
		EXPECT_EQ(m.area_floor, -1000.0f);
	}
}

// Makes a record in which each ESC's values follow from its index: ESC 4 has 5000 rpm, 16 V, 2 A,
// 24.5 °C and 4 errors. All slots are filled whatever the count, so reading past the count gives a
// visible non-zero value.
esc_status_s esc_record(uint8_t count)
{
	esc_status_s s{};
	s.timestamp = 4242;
	s.counter = 17;
	s.esc_count = count;
	s.esc_connectiontype = esc_status_s::ESC_CONNECTION_TYPE_DSHOT;
	s.esc_online_flags = 0x1F;

	for (int i = 0; i < esc_status_s::CONNECTED_ESC_MAX; i++) {
		s.esc[i].esc_rpm = 1000 * (i + 1);
		s.esc[i].esc_voltage = 12.0f + (float)i;
		s.esc[i].esc_current = 0.5f * (float)i;
		s.esc[i].esc_temperature = 20.5f + (float)i;
		s.esc[i].esc_errorcount = (uint32_t)i;
		s.esc[i].failures = (uint16_t)(1u << i);
	}

	return s;
}

// ESCs are split into messages of four; the second argument of content() is the message number,
// and its first ESC is four times that.
TEST(EscBatches, FourEscsPerMessage)
{
	// The number is rounded up, so 5 ESCs need 2 messages. It stops at 2: a count of 12 would
	// otherwise ask for a third.
	const uint8_t counts[][2] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {12, 2}};

	for (const auto &c : counts) {
		EXPECT_EQ(esc_batches::count(esc_record(c[0])), c[1]) << (int)c[0] << " ESCs";
	}

	// Five ESCs: the second message starts at ESC 4 and carries only it.
	const esc_status_s s = esc_record(5);
	const mavlink_esc_info_t info = MavlinkStreamEscInfo::content(s, 1);
	EXPECT_EQ(info.index, 4);
	// The count is that of the whole vehicle, not the one ESC in this message.
	EXPECT_EQ(info.count, 5);
	EXPECT_EQ(info.counter, 17);
	EXPECT_EQ(info.connection_type, esc_status_s::ESC_CONNECTION_TYPE_DSHOT);
	EXPECT_EQ(info.info, 0x1F);
	EXPECT_EQ(info.time_usec, 4242u);
	EXPECT_EQ(info.failure_flags[0], 1u << 4);
	EXPECT_EQ(info.error_count[0], 4u);
	// Hundredths of a degree: 24.5 °C is 2450.
	EXPECT_EQ(info.temperature[0], 2450);
	// The record holds 25.5 °C for ESC 5, but it is beyond the count, so its slot must stay 0.
	EXPECT_EQ(info.temperature[1], 0);
	EXPECT_EQ(info.failure_flags[3], 0);

	const mavlink_esc_status_t status = MavlinkStreamEscStatus::content(s, 1);
	EXPECT_EQ(status.index, 4);
	EXPECT_EQ(status.rpm[0], 5000);
	EXPECT_EQ(status.voltage[0], 16.0f);
	EXPECT_EQ(status.current[0], 2.0f);
	EXPECT_EQ(status.rpm[1], 0);
	// The last slot of the first message is ESC 3, with 1000 × (3 + 1) rpm.
	EXPECT_EQ(MavlinkStreamEscStatus::content(s, 0).rpm[3], 4000);
}

TEST(EscInfo, TemperatureWithinItsField)
{
	esc_status_s s = esc_record(2);
	s.esc[0].esc_temperature = 400.0f;    // 40000 centidegrees do not fit 16 bits
	// A negative temperature keeps its sign: -20.5 °C is -2050.
	s.esc[1].esc_temperature = -20.5f;
	const mavlink_esc_info_t m = MavlinkStreamEscInfo::content(s, 0);
	EXPECT_EQ(m.temperature[0], INT16_MAX);
	EXPECT_EQ(m.temperature[1], -2050);
}

TEST(GpsStatus, AtMostTwentySatellites)
{
	satellite_info_s sat{};
	// More satellites than the arrays have room for. The count is passed on as 25, but the copying
	// must stop at 20.
	sat.count = 25;

	for (int i = 0; i < 20; i++) {
		sat.prn[i] = (uint8_t)(i + 1);
		sat.used[i] = i % 2 == 0;
		// Satellite 3 is below the horizon. The message's elevation is unsigned, so -5 would read
		// as 251 if copied; 0 is expected.
		sat.elevation[i] = (int8_t)(i == 3 ? -5 : 10 + i);
		sat.azimuth[i] = (uint8_t)(i * 10);
		sat.snr[i] = (uint8_t)(30 + i);
	}

	mavlink_gps_status_t m = MavlinkStreamGpsStatus::content(sat);
	EXPECT_EQ(m.satellites_visible, 25);
	EXPECT_EQ(m.satellite_prn[19], 20);
	EXPECT_EQ(m.satellite_used[2], 1);
	EXPECT_EQ(m.satellite_used[3], 0);
	EXPECT_EQ(m.satellite_elevation[3], 0);   // below the horizon
	EXPECT_EQ(m.satellite_elevation[4], 14);
	EXPECT_EQ(m.satellite_snr[19], 49);
	// The record still holds all 20 satellites; with a count of 3 the entry at index 3 must be 0
	// and not its 4.
	sat.count = 3;
	m = MavlinkStreamGpsStatus::content(sat);
	EXPECT_EQ(m.satellite_prn[2], 3);
	EXPECT_EQ(m.satellite_prn[3], 0);
}

// A block count times the block size, divided by 2^20: 4096 × 1000000 / 1048576 = 3906.25.
TEST(StorageInformation, CapacitiesInMebibytes)
{
	struct statfs fs {};
	fs.f_bsize = 4096;
	fs.f_blocks = 1000000;
	fs.f_bfree = 250000;
	fs.f_bavail = 200000;
	mavlink_storage_information_t m = MavlinkStreamStorageInformation::content(&fs, 7000);
	EXPECT_EQ(m.time_boot_ms, 7u);
	EXPECT_EQ(m.storage_id, 1);
	EXPECT_EQ(m.storage_count, 1);
	EXPECT_EQ(m.status, 2);
	EXPECT_FLOAT_EQ(m.total_capacity, 3906.25f);
	// Available comes from f_bavail and used from f_blocks - f_bfree. 200000 and 750000 blocks do
	// not add up to the total: the other 50000 are free but not available.
	EXPECT_FLOAT_EQ(m.available_capacity, 781.25f);
	EXPECT_FLOAT_EQ(m.used_capacity, 2929.6875f);

	// A card of 64 GiB: the byte counts need 64 bits.
	fs.f_bsize = 32768;
	fs.f_blocks = 2097152;
	fs.f_bfree = 0;
	fs.f_bavail = 0;
	m = MavlinkStreamStorageInformation::content(&fs, 7000);
	EXPECT_FLOAT_EQ(m.total_capacity, 65536.0f);
	EXPECT_FLOAT_EQ(m.used_capacity, 65536.0f);

	// A file system without blocks is treated like a null pointer: the storage keeps its id 1 but
	// the count and status say there is none.
	fs.f_blocks = 0;
	const mavlink_storage_information_t empty = MavlinkStreamStorageInformation::content(&fs, 7000);
	const mavlink_storage_information_t absent = MavlinkStreamStorageInformation::content(nullptr, 7000);

	for (const mavlink_storage_information_t &e : {empty, absent}) {
		EXPECT_EQ(e.storage_id, 1);
		EXPECT_EQ(e.storage_count, 0);
		EXPECT_EQ(e.status, 0);
		EXPECT_EQ(e.total_capacity, 0.0f);
	}
}

// CRC-32 as the file transfer protocol computes it: reflected 0xEDB88320, start 0, no
// final inversion.
uint32_t ftp_crc32(const std::vector<uint8_t> &data)
{
	uint32_t crc = 0;

	// A byte goes into the low end of the register and is shifted out over eight steps, lowest bit
	// first, which is why the polynomial is in its reflected form.
	for (uint8_t b : data) {
		crc ^= b;

		for (int k = 0; k < 8; k++) {
			crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
		}
	}

	return crc;
}

// Ties the constant to the document: when the file changes, GENERAL_CRC has to change with it or
// this test fails.
TEST(ComponentMetadata, CrcIsThatOfTheDocumentInTheRom)
{
	// Binary mode, because the CRC is over the exact bytes and a translated line ending would
	// change it.
	std::ifstream in(TAV_COMPONENT_METADATA_JSON, std::ios::binary);
	ASSERT_TRUE(in.good()) << TAV_COMPONENT_METADATA_JSON;
	const std::vector<uint8_t> doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// An empty document has a CRC of 0 here, so a constant of 0 would match it without proving
	// anything.
	ASSERT_FALSE(doc.empty());
	EXPECT_EQ(component_metadata::GENERAL_CRC, ftp_crc32(doc));
	EXPECT_STREQ(component_metadata::GENERAL_URI, "mftp://etc/extras/component_general.json.xz");
	// The check value of this CRC variant, so that the function above is the right one.
	const std::string check = "123456789";
	EXPECT_EQ(ftp_crc32(std::vector<uint8_t>(check.begin(), check.end())), 0x2DFD2D88u);
}

TEST(EfiStatus, TemperaturesInCelsius)
{
	internal_combustion_engine_status_s e{};
	e.state = internal_combustion_engine_status_s::STATE_RUNNING;
	e.ecu_index = 1;
	e.engine_speed_rpm = 5400;
	e.engine_load_percent = 65;
	e.throttle_position_percent = 42;
	e.intake_manifold_temperature = 300.0f;
	e.cylinder_head_temperature = 473.15f;
	e.exhaust_gas_temperature = 273.15f;
	e.lambda_coefficient = 0.98f;
	e.atmospheric_pressure_kpa = 101.3f;
	const mavlink_efi_status_t m = MavlinkStreamEfiStatus::content(e);
	EXPECT_EQ(m.health, 2);
	EXPECT_EQ(m.ecu_index, 1.0f);
	EXPECT_EQ(m.rpm, 5400.0f);
	EXPECT_EQ(m.engine_load, 65.0f);
	EXPECT_EQ(m.throttle_position, 42.0f);
	// The one throttle percentage of the record fills both throttle fields.
	EXPECT_EQ(m.throttle_out, 42.0f);
	EXPECT_NEAR(m.intake_manifold_temperature, 26.85f, 1e-3f);
	EXPECT_NEAR(m.cylinder_head_temperature, 200.0f, 1e-3f);
	EXPECT_NEAR(m.exhaust_gas_temperature, 0.0f, 1e-3f);
	// The lambda coefficient travels in the field named pt_compensation.
	EXPECT_EQ(m.pt_compensation, 0.98f);
	EXPECT_EQ(m.barometric_pressure, 101.3f);
}

// A message holds up to 180 bytes of data. A longer record is cut into pieces that share a
// sequence number, so that the receiver can put them together again.
TEST(GpsRtcmData, RecordsBeyondOneMessageAreFragmented)
{
	struct Case {
		uint16_t len;
		uint8_t flags;
		std::vector<uint8_t> lens;
	};
	// A record of length 0 still gives one empty message. A length of 181 leaves a second message
	// with a single byte.
	const Case cases[] = {
		{0, 0, {0}},
		{10, 0, {10}},
		{180, 0x0B, {180}},          // fits: the record's own flags as they are
		{181, 0, {180, 1}},
		{300, 1, {180, 120}},        // the receiver's own records are up to 300 bytes
		{400, 0, {180, 120}},        // a length beyond the record: only its 300 bytes
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.len);
		gps_inject_data_s record{};
		record.len = c.len;
		record.flags = c.flags;

		for (unsigned i = 0; i < sizeof(record.data); i++) {
			// Multiples of 7 modulo 256 do not repeat within 256 bytes, so a piece copied from a
			// wrong offset would not match.
			record.data[i] = (uint8_t)(i * 7);
		}

		mavlink_gps_rtcm_data_t msgs[4];
		const uint8_t sequence = 21;
		const unsigned n = MavlinkStreamGpsRtcmData::content(record, sequence, msgs);
		// An assert, because the loop below indexes both msgs and c.lens up to n.
		ASSERT_EQ(n, c.lens.size());
		unsigned offset = 0;

		for (unsigned i = 0; i < n; i++) {
			EXPECT_EQ(msgs[i].len, c.lens[i]);
			// Bit 0 marks a fragment, the next two bits its number and the upper five the
			// sequence. With sequence 21 the first piece has 1 | 168 = 169 and the second 171; the
			// record's own flags are then replaced.
			EXPECT_EQ(msgs[i].flags, n == 1 ? c.flags : (uint8_t)(1 | (i << 1) | (sequence << 3)));
			EXPECT_EQ(std::memcmp(msgs[i].data, record.data + offset, msgs[i].len), 0);
			// Moves on by the length sent, so the pieces must follow each other without gap or
			// overlap.
			offset += msgs[i].len;
		}
	}
}

} // namespace

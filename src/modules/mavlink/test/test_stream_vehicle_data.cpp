// The streams of the vehicle's data on a link, from RC channels to the engine: when each
// sends and what arrives, decoded by the library here and by node-mavlink.

#include "stream_test.h"

#include <drivers/drv_hrt.h>
#include <emulation/clock.h>
#include <parameters/param.h>
#include <uORB/topics/distance_sensor.h>
#include <uORB/topics/input_rc.h>
#include <uORB/topics/internal_combustion_engine_status.h>
#include <uORB/topics/manual_control_setpoint.h>
#include <uORB/topics/manual_control_switches.h>
#include <uORB/topics/mount_orientation.h>
#include <uORB/topics/obstacle_distance.h>
#include <uORB/topics/orbit_status.h>
#include <uORB/topics/position_setpoint.h>
#include <uORB/topics/position_controller_status.h>
#include <uORB/topics/rpm.h>
#include <uORB/topics/satellite_info.h>
#include <uORB/topics/tecs_status.h>
#include <uORB/topics/vehicle_air_data.h>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_global_position.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_optical_flow.h>
#include <uORB/topics/vehicle_status.h>
#include <uORB/topics/vehicle_trajectory_waypoint.h>
#include <uORB/topics/wind.h>

#include <cmath>

namespace
{

using mavlink_stream_test::publish;

// These tests publish vehicle records on uORB, open the matching stream on a link and check when
// messages leave and how units and special values are converted. Most follow one path: fill a
// record, publish it, start the stream, run the link for a time in microseconds, decode and
// compare. Some streams send when a topic has news, which a second empty run or an exact count
// shows; others send at each scheduled time, which is checked against rate times duration with a
// tolerance. Topics and parameters outlive a test, so a few tests drain old data first or put a
// neutral value back at the end.
class VehicleDataStreams : public mavlink_stream_test::StreamTest {};

// A sample is sent once: the second run of equal length finds nothing, although the record is
// still the latest on the topic.
TEST_F(VehicleDataStreams, RcChannelsSendsEachSampleOnce)
{
	input_rc_s rc{};
	rc.timestamp = hrt_absolute_time();
	rc.channel_count = 3;
	rc.rssi = 90;
	rc.values[0] = 1100;
	rc.values[1] = 1500;
	rc.values[2] = 1900;
	rc.values[3] = 1234;   // above the count: no value
	publish(ORB_ID(input_rc), rc);
	stream("RC_CHANNELS");
	const auto msgs = run(100000, MAVLINK_MSG_ID_RC_CHANNELS, mavlink_msg_rc_channels_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].time_boot_ms, (uint32_t)(rc.timestamp / 1000));
	EXPECT_EQ(msgs[0].chancount, 3);
	EXPECT_EQ(msgs[0].chan1_raw, 1100);
	EXPECT_EQ(msgs[0].chan3_raw, 1900);
	// Channels from the count upwards are marked as unused by UINT16_MAX. With a count of 3, index
	// 3 is channel 4, so its stored 1234 must not appear.
	EXPECT_EQ(msgs[0].chan4_raw, UINT16_MAX);
	EXPECT_EQ(msgs[0].chan18_raw, UINT16_MAX);
	EXPECT_EQ(msgs[0].rssi, 90);
	EXPECT_TRUE(run(100000, MAVLINK_MSG_ID_RC_CHANNELS).empty());
}

// The sticks from -1 to 1 are scaled by 1000, and the switch positions are packed into the button
// bits of the same message.
TEST_F(VehicleDataStreams, ManualControlWithTheSwitchesAsButtons)
{
	manual_control_switches_s sw{};
	sw.timestamp = hrt_absolute_time();
	sw.return_switch = manual_control_switches_s::SWITCH_POS_ON;
	sw.kill_switch = manual_control_switches_s::SWITCH_POS_OFF;
	publish(ORB_ID(manual_control_switches), sw);
	manual_control_setpoint_s sp{};
	sp.timestamp = hrt_absolute_time();
	sp.pitch = 0.25f;
	sp.roll = -1.0f;
	sp.throttle = 0.5f;
	sp.yaw = 0.125f;
	publish(ORB_ID(manual_control_setpoint), sp);
	stream("MANUAL_CONTROL");
	const auto msgs = run(100000, MAVLINK_MSG_ID_MANUAL_CONTROL, mavlink_msg_manual_control_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].target, 1);
	// The axes change their names: pitch goes to x, roll to y, throttle to z and yaw to r.
	EXPECT_EQ(msgs[0].x, 250);
	EXPECT_EQ(msgs[0].y, -1000);
	EXPECT_EQ(msgs[0].z, 500);
	EXPECT_EQ(msgs[0].r, 125);
	// A switch contributes its position number, not a single bit: ON is 1 at bit 2 for return and
	// OFF is 3 at bit 12 for kill, 4 + 12288 = 12292. Switches left at zero add nothing.
	EXPECT_EQ(msgs[0].buttons, (1 << 2) | (3 << 12));
}

TEST_F(VehicleDataStreams, TrajectoryWaypoints)
{
	vehicle_trajectory_waypoint_s traj{};
	traj.timestamp = hrt_absolute_time();
	traj.waypoints[0].point_valid = true;
	traj.waypoints[0].type = position_setpoint_s::SETPOINT_TYPE_TAKEOFF;
	traj.waypoints[0].position[2] = -5.0f;
	traj.waypoints[1].point_valid = true;
	traj.waypoints[1].type = position_setpoint_s::SETPOINT_TYPE_LAND;
	traj.waypoints[1].velocity[0] = 2.0f;
	publish(ORB_ID(vehicle_trajectory_waypoint_desired), traj);
	stream("TRAJECTORY_REPRESENTATION_WAYPOINTS");
	const auto msgs = run(100000, MAVLINK_MSG_ID_TRAJECTORY_REPRESENTATION_WAYPOINTS,
			      mavlink_msg_trajectory_representation_waypoints_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].time_usec, traj.timestamp);
	// The two points marked valid are counted, and the remaining slots have UINT16_MAX as their
	// command.
	EXPECT_EQ(msgs[0].valid_points, 2);
	// The setpoint types become MAVLink command numbers, 22 for takeoff and 21 for land.
	EXPECT_EQ(msgs[0].command[0], 22);
	EXPECT_EQ(msgs[0].command[1], 21);
	EXPECT_EQ(msgs[0].command[2], UINT16_MAX);
	EXPECT_EQ(msgs[0].pos_z[0], -5.0f);
	EXPECT_EQ(msgs[0].vel_x[1], 2.0f);
}

TEST_F(VehicleDataStreams, OpticalFlowRad)
{
	vehicle_optical_flow_s flow{};
	flow.timestamp = hrt_absolute_time();
	// Set 1 ms before the publication time so that the check below can tell which of the two times
	// is sent; it is the sample's.
	flow.timestamp_sample = flow.timestamp - 1000;
	flow.pixel_flow[0] = 0.05f;
	flow.delta_angle[1] = -0.01f;
	flow.integration_timespan_us = 10000;
	flow.quality = 180;
	// An unknown distance is NaN on the topic but -1 in the message, where a negative value stands
	// for unknown.
	flow.distance_m = NAN;
	publish(ORB_ID(vehicle_optical_flow), flow);
	stream("OPTICAL_FLOW_RAD");
	const auto msgs = run(100000, MAVLINK_MSG_ID_OPTICAL_FLOW_RAD, mavlink_msg_optical_flow_rad_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].time_usec, flow.timestamp_sample);
	EXPECT_EQ(msgs[0].sensor_id, 0);
	EXPECT_EQ(msgs[0].integrated_x, 0.05f);
	EXPECT_EQ(msgs[0].integrated_ygyro, -0.01f);
	EXPECT_EQ(msgs[0].integration_time_us, 10000u);
	EXPECT_EQ(msgs[0].quality, 180);
	EXPECT_EQ(msgs[0].distance, -1.0f);
}

// Builds one message from three topics: the controller status gives the navigation values, the
// global position and TECS status give the errors.
TEST_F(VehicleDataStreams, NavControllerOutputOnControllerStatus)
{
	vehicle_global_position_s gpos{};
	gpos.timestamp = hrt_absolute_time();
	gpos.alt = 500.0f;
	publish(ORB_ID(vehicle_global_position), gpos);
	tecs_status_s tecs{};
	tecs.timestamp = hrt_absolute_time();
	tecs.altitude_sp = 520.0f;
	tecs.true_airspeed_sp = 18.0f;
	tecs.true_airspeed_filtered = 16.5f;
	publish(ORB_ID(tecs_status), tecs);
	position_controller_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.nav_pitch = -0.2f;
	status.target_bearing = 1.0f;
	status.wp_dist = 123456.0f;   // beyond the 16-bit field: its largest value
	status.xtrack_error = 3.5f;
	publish(ORB_ID(position_controller_status), status);
	stream("NAV_CONTROLLER_OUTPUT");
	const auto msgs = run(100000, MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT, mavlink_msg_nav_controller_output_decode);
	ASSERT_EQ(msgs.size(), 1u);
	// Angles go from radians to degrees: -0.2 rad is about -11.459. The bearing field holds whole
	// degrees, so 1 rad, about 57.3, arrives as 57.
	EXPECT_NEAR(msgs[0].nav_pitch, -11.459156f, 1e-4f);
	EXPECT_EQ(msgs[0].target_bearing, 57);
	EXPECT_EQ(msgs[0].wp_dist, 65535);
	// The two errors have opposite senses. Altitude is setpoint less actual, 520 - 500 = 20, while
	// airspeed is actual less setpoint, 16.5 - 18 = -1.5.
	EXPECT_EQ(msgs[0].alt_error, 20.0f);
	EXPECT_EQ(msgs[0].aspd_error, -1.5f);
	EXPECT_EQ(msgs[0].xtrack_error, 3.5f);
}

// Each topic instance is tracked by itself and its number becomes the sensor id, so news on one
// does not resend the other.
TEST_F(VehicleDataStreams, DistanceSensorOneMessagePerInstanceWithNews)
{
	distance_sensor_s s{};
	s.timestamp = hrt_absolute_time();
	s.current_distance = 2.5f;
	s.min_distance = 0.2f;
	s.max_distance = 12.0f;
	s.variance = 0.0009f;
	s.type = distance_sensor_s::MAV_DISTANCE_SENSOR_INFRARED;
	s.orientation = distance_sensor_s::ROTATION_DOWNWARD_FACING;
	publish(ORB_ID(distance_sensor), s, 0);
	// The record is reused for the second instance, which therefore shares the range limits and
	// variance of the first.
	s.current_distance = 7.0f;
	s.type = distance_sensor_s::MAV_DISTANCE_SENSOR_RADAR;
	s.orientation = distance_sensor_s::ROTATION_FORWARD_FACING;
	publish(ORB_ID(distance_sensor), s, 1);
	stream("DISTANCE_SENSOR");
	auto msgs = run(100000, MAVLINK_MSG_ID_DISTANCE_SENSOR, mavlink_msg_distance_sensor_decode);
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_EQ(msgs[0].id, 0);
	// Metres become centimetres, so 2.5 gives 250. The variance is in square metres and scales by
	// 10^4: 0.0009 gives 9.
	EXPECT_EQ(msgs[0].current_distance, 250);
	EXPECT_EQ(msgs[0].min_distance, 20);
	EXPECT_EQ(msgs[0].max_distance, 1200);
	EXPECT_EQ(msgs[0].covariance, 9);
	EXPECT_EQ(msgs[0].type, 2);
	EXPECT_EQ(msgs[0].orientation, 25);
	EXPECT_EQ(msgs[1].id, 1);
	EXPECT_EQ(msgs[1].current_distance, 700);
	// The radar type arrives as 0, the MAVLink number for a laser, unlike the infrared type above,
	// which keeps its own number.
	EXPECT_EQ(msgs[1].type, 0);

	s.current_distance = 6.0f;
	publish(ORB_ID(distance_sensor), s, 1);
	msgs = run(100000, MAVLINK_MSG_ID_DISTANCE_SENSOR, mavlink_msg_distance_sensor_decode);
	// Instance 0 has had no news since the first run, so just instance 1 is sent.
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].id, 1);
	EXPECT_EQ(msgs[0].current_distance, 600);
}

TEST_F(VehicleDataStreams, ExtendedSysStateAtEveryScheduledTime)
{
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.is_vtol = true;
	status.vehicle_type = vehicle_status_s::VEHICLE_TYPE_FIXED_WING;
	publish(ORB_ID(vehicle_status), status);
	vehicle_land_detected_s land{};
	land.timestamp = hrt_absolute_time();
	land.landed = true;
	publish(ORB_ID(vehicle_land_detected), land);
	stream("EXTENDED_SYS_STATE", 10.0f);
	// No news needed: a message each 100 ms.
	const auto msgs = run(1000000, MAVLINK_MSG_ID_EXTENDED_SYS_STATE, mavlink_msg_extended_sys_state_decode);
	// One second at 10 Hz gives ten messages; one more or less is allowed for where the window
	// starts.
	EXPECT_NEAR((double)msgs.size(), 10.0, 1.0);
	ASSERT_FALSE(msgs.empty());
	// A VTOL vehicle that currently flies as a fixed wing reports the fixed-wing state.
	EXPECT_EQ(msgs.back().vtol_state, MAV_VTOL_STATE_FW);
	EXPECT_EQ(msgs.back().landed_state, MAV_LANDED_STATE_ON_GROUND);
	// The record stays on the topic after this test, so a status that is not VTOL is left for
	// those that follow.
	status.is_vtol = false;
	publish(ORB_ID(vehicle_status), status);
}

TEST_F(VehicleDataStreams, AltitudeFromAirDataOnlyOnceTheLocalPositionIsStale)
{
	// One send is due each 5 ms, short enough to see the change at an age of 10 ms.
	stream("ALTITUDE", 200.0f);
	run_all(20000);   // what earlier tests left
	vehicle_air_data_s air{};
	air.timestamp = hrt_absolute_time();
	air.baro_alt_meter = 455.5f;
	publish(ORB_ID(vehicle_air_data), air);
	vehicle_local_position_s lpos{};
	// The age is counted from this time, so the run of 8 ms that follows must start right after it
	// and stay below the 10 ms limit.
	lpos.timestamp = hrt_absolute_time();
	lpos.z_valid = false;
	publish(ORB_ID(vehicle_local_position), lpos);
	// A fresh local position without z: nothing until it is 10 ms old.
	EXPECT_TRUE(run(8000, MAVLINK_MSG_ID_ALTITUDE).empty());
	auto msgs = run(30000, MAVLINK_MSG_ID_ALTITUDE, mavlink_msg_altitude_decode);
	ASSERT_FALSE(msgs.empty());
	// With the local position stale, the barometer alone supplies the monotonic altitude, and the
	// local altitude is NaN because nothing provides it.
	EXPECT_EQ(msgs[0].altitude_monotonic, 455.5f);
	EXPECT_TRUE(std::isnan(msgs[0].altitude_local));

	// A valid z: every altitude of the local frame, at every scheduled time.
	lpos.timestamp = hrt_absolute_time();
	lpos.z_valid = true;
	lpos.z_global = true;
	lpos.z = -12.0f;
	lpos.ref_alt = 440.0f;
	publish(ORB_ID(vehicle_local_position), lpos);
	msgs = run(100000, MAVLINK_MSG_ID_ALTITUDE, mavlink_msg_altitude_decode);
	// 100 ms at 200 Hz gives 20 messages, although the local position was published just once.
	EXPECT_NEAR((double)msgs.size(), 20.0, 2.0);
	ASSERT_FALSE(msgs.empty());
	// The local z axis points down, so z = -12 means 12 m above the origin, and 440 + 12 = 452 m
	// above sea level. The monotonic altitude remains that of the barometer.
	EXPECT_EQ(msgs.back().altitude_amsl, 452.0f);
	EXPECT_EQ(msgs.back().altitude_local, 12.0f);
	EXPECT_EQ(msgs.back().altitude_monotonic, 455.5f);
	// Withdraws the valid height so that later tests do not start from it.
	lpos.z_valid = false;
	publish(ORB_ID(vehicle_local_position), lpos);
}

// Runs two streams in the same window and separates their frames by message id; the vehicle's
// heading is needed for the mount's absolute yaw.
TEST_F(VehicleDataStreams, WindAndMountOrientation)
{
	vehicle_local_position_s lpos{};
	lpos.timestamp = hrt_absolute_time();
	lpos.heading = 3.0f;
	publish(ORB_ID(vehicle_local_position), lpos);
	wind_s wind{};
	wind.timestamp = hrt_absolute_time();
	wind.windspeed_north = 4.0f;
	wind.windspeed_east = 2.0f;
	wind.variance_north = 0.1f;
	wind.variance_east = 0.2f;
	publish(ORB_ID(wind), wind);
	mount_orientation_s mount{};
	mount.timestamp = hrt_absolute_time();
	mount.attitude_euler_angle[1] = -0.5f;
	mount.attitude_euler_angle[2] = 1.0f;
	publish(ORB_ID(mount_orientation), mount);
	stream("WIND_COV");
	stream("MOUNT_ORIENTATION");
	const auto frames = run_all(100000);
	const auto w = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_WIND_COV),
			mavlink_msg_wind_cov_decode);
	ASSERT_EQ(w.size(), 1u);
	EXPECT_EQ(w[0].wind_x, 4.0f);
	EXPECT_EQ(w[0].wind_y, 2.0f);
	// The horizontal variance is the sum of the north and east parts, 0.1 + 0.2; the comparison
	// leaves room for float rounding.
	EXPECT_FLOAT_EQ(w[0].var_horiz, 0.3f);
	EXPECT_TRUE(std::isnan(w[0].wind_alt));
	const auto m = mavlink_stream_test::decoded(mavlink_stream_test::frames_of(frames, MAVLINK_MSG_ID_MOUNT_ORIENTATION),
			mavlink_msg_mount_orientation_decode);
	ASSERT_EQ(m.size(), 1u);
	EXPECT_NEAR(m[0].pitch, -28.647888f, 1e-4f);
	EXPECT_NEAR(m[0].yaw, 57.295776f, 1e-4f);
	// The absolute yaw adds the vehicle's heading before conversion: 3 + 1 = 4 rad, about 229.18
	// degrees.
	EXPECT_NEAR(m[0].yaw_absolute, 229.18312f, 1e-3f);
}

// News on any of the ground truth topics used here triggers a message assembled from the latest of
// all of them.
TEST_F(VehicleDataStreams, HilStateQuaternionOnAnyGroundTruth)
{
	vehicle_attitude_s att{};
	att.timestamp = hrt_absolute_time();
	att.q[0] = 1.0f;
	publish(ORB_ID(vehicle_attitude_groundtruth), att);
	vehicle_local_position_s lpos{};
	lpos.timestamp = hrt_absolute_time();
	lpos.vx = 2.5f;
	lpos.az = -9.80665f;
	publish(ORB_ID(vehicle_local_position_groundtruth), lpos);
	stream("HIL_STATE_QUATERNION");
	auto msgs = run(100000, MAVLINK_MSG_ID_HIL_STATE_QUATERNION, mavlink_msg_hil_state_quaternion_decode);
	// Two topics have news but are read in one pass, so a single message is expected, not one for
	// each topic.
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].attitude_quaternion[0], 1.0f);
	EXPECT_EQ(msgs[0].vx, 250);
	// Acceleration is sent in thousandths of standard gravity, so -9.80665 m/s² gives -1000; speed
	// is sent in cm/s.
	EXPECT_EQ(msgs[0].zacc, -1000);

	// News of one of them alone sends again, with the latest of the others.
	vehicle_global_position_s gpos{};
	gpos.timestamp = hrt_absolute_time();
	gpos.lat = -33.8688;
	gpos.lon = 151.2093;
	gpos.alt = 58.0f;
	publish(ORB_ID(vehicle_global_position_groundtruth), gpos);
	msgs = run(100000, MAVLINK_MSG_ID_HIL_STATE_QUATERNION, mavlink_msg_hil_state_quaternion_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].lat, -338688000);
	EXPECT_EQ(msgs[0].lon, 1512093000);
	EXPECT_EQ(msgs[0].alt, 58000);
	// The speed comes from the local position of the first run, which shows that it is kept when
	// another topic triggers the send.
	EXPECT_EQ(msgs[0].vx, 250);
	EXPECT_TRUE(run(100000, MAVLINK_MSG_ID_HIL_STATE_QUATERNION).empty());
}

// Both instances feed the same message, which carries no instance number; the radius is what tells
// them apart here.
TEST_F(VehicleDataStreams, OrbitStatusOfInstanceZeroElseOne)
{
	orbit_status_s orbit{};
	orbit.timestamp = hrt_absolute_time();
	orbit.radius = 25.0f;
	orbit.frame = MAV_FRAME_GLOBAL_INT;
	orbit.x = 47.0;
	orbit.y = 8.0;
	orbit.z = 520.0f;
	publish(ORB_ID(orbit_status), orbit, 0);
	stream("ORBIT_EXECUTION_STATUS");
	auto msgs = run(100000, MAVLINK_MSG_ID_ORBIT_EXECUTION_STATUS, mavlink_msg_orbit_execution_status_decode);
	ASSERT_EQ(msgs.size(), 1u);
	// In this global frame x and y are degrees scaled by 10^7, so 47 gives 470000000, while z
	// stays in metres.
	EXPECT_EQ(msgs[0].x, 470000000);
	EXPECT_EQ(msgs[0].y, 80000000);
	EXPECT_EQ(msgs[0].radius, 25.0f);
	EXPECT_EQ(msgs[0].z, 520.0f);

	// News on instance 1 only: it is sent.
	orbit.radius = -40.0f;
	publish(ORB_ID(orbit_status), orbit, 1);
	msgs = run(100000, MAVLINK_MSG_ID_ORBIT_EXECUTION_STATUS, mavlink_msg_orbit_execution_status_decode);
	ASSERT_EQ(msgs.size(), 1u);
	// The negative sign must survive, since MAVLink uses it for the direction of the orbit.
	EXPECT_EQ(msgs[0].radius, -40.0f);

	// News on both in one pass: instance 0 goes first.
	orbit.radius = 10.0f;
	publish(ORB_ID(orbit_status), orbit, 0);
	orbit.radius = 11.0f;
	publish(ORB_ID(orbit_status), orbit, 1);
	// A short window suffices because just the first message matters; instance 1 may still follow
	// in a later pass.
	msgs = run(15000, MAVLINK_MSG_ID_ORBIT_EXECUTION_STATUS, mavlink_msg_orbit_execution_status_decode);
	ASSERT_FALSE(msgs.empty());
	EXPECT_EQ(msgs[0].radius, 10.0f);
}

TEST_F(VehicleDataStreams, ObstacleDistance)
{
	obstacle_distance_s o{};
	o.timestamp = hrt_absolute_time();

	for (int i = 0; i < 72; i++) {
		// With steps of 5 degrees, 72 entries cover the full circle: the first half holds 500 and
		// the other half UINT16_MAX, which marks unknown entries.
		o.distances[i] = i < 36 ? 500 : UINT16_MAX;
	}

	o.increment = 5.0f;
	o.min_distance = 30;
	o.max_distance = 4000;
	o.frame = obstacle_distance_s::MAV_FRAME_BODY_FRD;
	publish(ORB_ID(obstacle_distance_fused), o);
	stream("OBSTACLE_DISTANCE");
	const auto msgs = run(100000, MAVLINK_MSG_ID_OBSTACLE_DISTANCE, mavlink_msg_obstacle_distance_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].distances[0], 500);
	EXPECT_EQ(msgs[0].distances[71], UINT16_MAX);
	// The step is sent twice, as a whole number and as a float, and both must agree.
	EXPECT_EQ(msgs[0].increment, 5);
	EXPECT_EQ(msgs[0].increment_f, 5.0f);
	EXPECT_EQ(msgs[0].max_distance, 4000);
	EXPECT_EQ(msgs[0].frame, 12);
}

TEST_F(VehicleDataStreams, FlightInformationWithTheFlightNumberSignExtended)
{
	const param_t uuid = param_find("COM_FLIGHT_UUID");
	ASSERT_NE(uuid, PARAM_INVALID);
	// The stored value is kept because the parameter is shared by the whole process.
	int32_t saved = 0;
	param_get(uuid, &saved);
	// A negative number tells the two ways of widening apart: -5 with its sign extended is
	// 0xFFFFFFFFFFFFFFFB, without it 0x00000000FFFFFFFB.
	const int32_t negative = -5;
	param_set_no_notification(uuid, &negative);
	vehicle_status_s status{};
	status.timestamp = hrt_absolute_time();
	status.armed_time = 4000000;
	status.takeoff_time = 6000000;
	publish(ORB_ID(vehicle_status), status);
	stream("FLIGHT_INFORMATION", 10.0f);
	const auto msgs = run(500000, MAVLINK_MSG_ID_FLIGHT_INFORMATION, mavlink_msg_flight_information_decode);
	// Restored before the first check on the messages, because a failing ASSERT leaves the test at
	// once and would keep -5 in place.
	param_set_no_notification(uuid, &saved);
	ASSERT_NEAR((double)msgs.size(), 5.0, 1.0);   // at every scheduled time, news or not
	EXPECT_EQ(msgs[0].arming_time_utc, 4000000u);
	EXPECT_EQ(msgs[0].takeoff_time_utc, 6000000u);
	EXPECT_EQ(msgs[0].flight_uuid, 0xFFFFFFFFFFFFFFFBull);
}

// The arrays are copied entry by entry without scaling; the second satellite, seen but not used,
// must keep its place with a used mark of 0.
TEST_F(VehicleDataStreams, GpsStatus)
{
	satellite_info_s sat{};
	sat.timestamp = hrt_absolute_time();
	sat.count = 2;
	sat.prn[0] = 5;
	sat.used[0] = true;
	sat.elevation[0] = 45;
	sat.azimuth[0] = 128;
	sat.snr[0] = 40;
	sat.prn[1] = 12;
	publish(ORB_ID(satellite_info), sat);
	stream("GPS_STATUS");
	const auto msgs = run(100000, MAVLINK_MSG_ID_GPS_STATUS, mavlink_msg_gps_status_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].satellites_visible, 2);
	EXPECT_EQ(msgs[0].satellite_prn[0], 5);
	EXPECT_EQ(msgs[0].satellite_used[0], 1);
	EXPECT_EQ(msgs[0].satellite_elevation[0], 45);
	EXPECT_EQ(msgs[0].satellite_azimuth[0], 128);
	EXPECT_EQ(msgs[0].satellite_snr[0], 40);
	EXPECT_EQ(msgs[0].satellite_prn[1], 12);
	EXPECT_EQ(msgs[0].satellite_used[1], 0);
}

// The instance number becomes the message's index. After the first run has sent both, a new value
// on instance 1 brings one message for it and none for instance 0.
TEST_F(VehicleDataStreams, RawRpmOneMessagePerInstanceWithNews)
{
	rpm_s rpm{};
	rpm.timestamp = hrt_absolute_time();
	rpm.indicated_frequency_rpm = 5200.0f;
	publish(ORB_ID(rpm), rpm, 0);
	rpm.indicated_frequency_rpm = 80.5f;
	publish(ORB_ID(rpm), rpm, 1);
	stream("RAW_RPM");
	auto msgs = run(100000, MAVLINK_MSG_ID_RAW_RPM, mavlink_msg_raw_rpm_decode);
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_EQ(msgs[0].index, 0);
	EXPECT_EQ(msgs[0].frequency, 5200.0f);
	EXPECT_EQ(msgs[1].index, 1);
	EXPECT_EQ(msgs[1].frequency, 80.5f);

	rpm.indicated_frequency_rpm = 90.0f;
	publish(ORB_ID(rpm), rpm, 1);
	msgs = run(100000, MAVLINK_MSG_ID_RAW_RPM, mavlink_msg_raw_rpm_decode);
	ASSERT_EQ(msgs.size(), 1u);
	EXPECT_EQ(msgs[0].index, 1);
	EXPECT_EQ(msgs[0].frequency, 90.0f);
}

// One engine record gives one message, most values unchanged; the state and the temperature are
// converted.
TEST_F(VehicleDataStreams, EfiStatus)
{
	internal_combustion_engine_status_s e{};
	e.timestamp = hrt_absolute_time();
	e.state = internal_combustion_engine_status_s::STATE_RUNNING;
	e.engine_speed_rpm = 6100;
	e.fuel_consumption_rate_cm3pm = 12.5f;
	e.estimated_consumed_fuel_volume_cm3 = 800.0f;
	e.cylinder_head_temperature = 373.15f;
	e.injection_time_ms = 2.5f;
	publish(ORB_ID(internal_combustion_engine_status), e);
	stream("EFI_STATUS");
	const auto msgs = run(100000, MAVLINK_MSG_ID_EFI_STATUS, mavlink_msg_efi_status_decode);
	ASSERT_EQ(msgs.size(), 1u);
	// The running state arrives in the health field as 2.
	EXPECT_EQ(msgs[0].health, 2);
	EXPECT_EQ(msgs[0].rpm, 6100.0f);
	EXPECT_EQ(msgs[0].fuel_flow, 12.5f);
	EXPECT_EQ(msgs[0].fuel_consumed, 800.0f);
	// Kelvin becomes degrees Celsius, 373.15 - 273.15 = 100. The subtraction of floats is not
	// exact, hence the tolerance.
	EXPECT_NEAR(msgs[0].cylinder_head_temperature, 100.0f, 1e-3f);
	EXPECT_EQ(msgs[0].injection_time, 2.5f);
}

} // namespace

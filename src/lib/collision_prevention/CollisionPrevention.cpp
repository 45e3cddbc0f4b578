/*
 * Limits a horizontal velocity setpoint so that the vehicle can stop before obstacles seen by its
 * range sensors. modifySetpoint() is the entry: it has the sensor messages merged into a ring of
 * body-frame bins, lets the direction turn toward a freer bin and then lowers the speed to what
 * the bins allow. Each bin has a distance, a time, the range of its source and a flag that a
 * sensor has covered it. Distances in the map are whole centimetres, while the speed limits are
 * worked out in metres. is_active() records the activation time that the data time-out depends on.
 */
#include "CollisionPrevention.hpp"

#include <mathlib/math/Limits.hpp>
#include <matrix/helper_functions.hpp>
#include <systemlib/mavlink_log.h>
#include <tav_platform_common/events.h>

#include <float.h>
#include <math.h>

using matrix::Quatf;
using matrix::Vector2f;

namespace
{

// The smallest increment with which the 72 entries of an obstacle message
// still cover the whole circle (degrees).
constexpr float MIN_MESSAGE_INCREMENT = 360.f / 72.f;

// Centimetres as stored in the map, limited to the values that mean data
// (65535 is "no data"); not a number gives 0.
uint16_t clampCentimetres(float cm)
{
	// Written as a negation because a comparison with not-a-number is false, which sends that
	// value here too.
	if (!(cm > 0.f)) {
		return 0;
	}

	// The limit comes before the cast because converting a float beyond the range of uint16_t is
	// undefined. The cast drops the fraction.
	return (cm >= 65534.f) ? uint16_t{65534} : static_cast<uint16_t>(cm);
}

// Metres to the nearest centimetre.
uint16_t toCentimetres(float metres)
{
	// The added half turns truncation into rounding: 1.236 m becomes 124.1 and is stored as 124,
	// while 1.234 m becomes 123.9 and is stored as 123.
	return clampCentimetres(metres * 100.f + 0.5f);
}

// A bin number (of any sign) wrapped into the fused map.
int wrapBin(int bin, int count)
{
	// The remainder keeps the sign of the bin in C++, hence the second step: with 36 bins, -1
	// gives -1, then 35, while 36 gives 0.
	return ((bin % count) + count) % count;
}

// ⌊x⌋ moved one step toward zero when negative.
int binFloor(float x)
{
	// The step keeps a narrow beam around bin 0 from spilling over: -0.4 floors to -1 and becomes
	// 0, and -1.5 floors to -2 and becomes -1.
	const int bin = static_cast<int>(floorf(x));
	return (bin < 0) ? bin + 1 : bin;
}

float yawOf(const vehicle_attitude_s &attitude)
{
	return matrix::Eulerf(Quatf(attitude.q)).psi();
}

} // namespace

CollisionPrevention::CollisionPrevention(ModuleParams *parent) : ModuleParams(parent)
{
	_obstacle_map_body_frame.frame = obstacle_distance_s::MAV_FRAME_BODY_FRD;
	_obstacle_map_body_frame.increment = BIN_SIZE;
	_obstacle_map_body_frame.angle_offset = 0.f;
	// Both limits start at the wrong end, so the minimum and maximum taken in _updateObstacleMap()
	// adopt the first message's values. Later messages can only widen them.
	_obstacle_map_body_frame.min_distance = NO_DATA;
	_obstacle_map_body_frame.max_distance = 0;

	const hrt_abstime now = getTime();

	// Covers the whole message array, not just the BIN_COUNT bins in use, so that the published
	// tail reads as no data.
	for (int i = 0; i < BIN_COUNT_MAX; i++) {
		_obstacle_map_body_frame.distances[i] = NO_DATA;
		_data_timestamps[i] = now;
	}

	// With the other elements zero this is a level attitude with yaw 0, used until the first
	// attitude message arrives.
	_vehicle_attitude.q[0] = 1.f;
}

bool CollisionPrevention::is_active()
{
	const bool active = _param_cp_dist.get() > 0.f;

	// Only the change from off to on sets the time. The time-out handling measures from it, so
	// sensors get a moment to report after the function is switched on.
	if (active && !_was_active) {
		_time_activated = getTime();
	}

	_was_active = active;
	return active;
}

float CollisionPrevention::_sensorOrientationToYawOffset(const distance_sensor_s &distance_sensor,
		float angle_offset) const
{
	const uint8_t orientation = distance_sensor.orientation;

	// Orientation 6, for example, is 270 degrees and wraps to -90.
	if (orientation <= 7) {
		// Forward, then every 45 degrees clockwise.
		return matrix::wrap_pi(static_cast<float>(orientation) * static_cast<float>(M_PI_4));
	}

	if (orientation == distance_sensor_s::ROTATION_CUSTOM) {
		return matrix::Eulerf(Quatf(distance_sensor.q)).psi();
	}

	// Any other orientation falls back to the offset passed in, which is the map's own and is set
	// to 0 by the constructor.
	return (angle_offset > 0.f) ? math::radians(angle_offset) : 0.f;
}

// Decides whether a reading may overwrite a bin; the caller does the writing. Suppose a bin holds
// 300 cm from a sensor of 1000 cm range. An obstacle reported by a 500 cm sensor replaces it and
// one from a 2000 cm sensor does not. A reading without an obstacle clears it only if its range is
// also 1000 cm.
bool CollisionPrevention::_enterData(int map_index, float sensor_range, float sensor_reading)
{
	const uint16_t distance = _obstacle_map_body_frame.distances[map_index];
	const uint16_t max_range = _data_maxranges[map_index];
	// Ranges are compared as whole centimetres, because float metres converted from a message
	// might not compare equal.
	const uint16_t new_range = toCentimetres(sensor_range);
	// A bin without data holds the largest uint16_t value, which no range can exceed, so it never
	// counts as an obstacle.
	const bool holds_obstacle = max_range > distance;

	if (sensor_range > sensor_reading) {
		// A sensor of equal or shorter range replaces an obstacle.
		return !holds_obstacle || (new_range <= max_range);
	}

	if (holds_obstacle) {
		// Only the same kind of sensor clears an obstacle.
		return new_range == max_range;
	}

	// Between two readings without an obstacle, the one that looked at least as far wins.
	return new_range >= max_range;
}

void CollisionPrevention::_addDistanceSensorData(const distance_sensor_s &distance_sensor,
		const Quatf &vehicle_attitude)
{
	// A reading beyond the range is cut to the range, which _enterData() takes as nothing seen.
	const float distance = math::min(distance_sensor.current_distance, distance_sensor.max_distance);

	// Outside input: a reading, range or field of view that is not a finite,
	// sane number enters nothing.
	if (!isfinite(distance) || !isfinite(distance_sensor.max_distance) || !isfinite(distance_sensor.min_distance)
	    || !isfinite(distance_sensor.h_fov) || (distance_sensor.h_fov < 0.f)
	    || (distance_sensor.h_fov > 2.f * static_cast<float>(M_PI))) {
		return;
	}

	if (distance_sensor.min_distance >= distance) {
		return;
	}

	const float sensor_yaw_body_rad = _sensorOrientationToYawOffset(distance_sensor,
					  _obstacle_map_body_frame.angle_offset);

	// A custom orientation comes from the message's quaternion and can be not a number, which must
	// not reach the conversion to a bin number.
	if (!isfinite(sensor_yaw_body_rad)) {
		return;
	}

	const float sensor_yaw_body_deg = math::degrees(matrix::wrap_2pi(sensor_yaw_body_rad));
	const float half_fov_deg = math::degrees(distance_sensor.h_fov) / 2.f;
	// With 10-degree bins, a forward sensor with a 30-degree field of view spans -1.5 to 1.5,
	// which gives bins -1 to 1; wrapping turns -1 into the last bin.
	const int lower_bound = binFloor((sensor_yaw_body_deg - half_fov_deg) / BIN_SIZE);
	int upper_bound = binFloor((sensor_yaw_body_deg + half_fov_deg) / BIN_SIZE);

	// Never more than once round the map.
	upper_bound = math::min(upper_bound, lower_bound + BIN_COUNT - 1);

	// The horizontal share of a beam tilted with the vehicle.
	float reading = distance;

	// A reading at full range is left unscaled: the cosine would make it shorter than the range
	// and turn an empty view into an obstacle.
	if (distance < distance_sensor.max_distance) {
		const Quatf sensor_yaw(matrix::AxisAnglef(0.f, 0.f, sensor_yaw_body_rad));
		// Turning the attitude by the sensor's yaw first gives the pitch along the beam, so for a
		// sideways sensor the vehicle's roll counts. A 10 m reading at 30 degrees becomes 8.66 m.
		const float sensor_pitch = matrix::Eulerf(vehicle_attitude * sensor_yaw).theta();
		reading = distance * cosf(sensor_pitch);
	}

	for (int bin = lower_bound; bin <= upper_bound; bin++) {
		const int wrapped_bin = wrapBin(bin, BIN_COUNT);

		if (_enterData(wrapped_bin, distance_sensor.max_distance, reading)) {
			_obstacle_map_body_frame.distances[wrapped_bin] = toCentimetres(reading);
			// The caller has already advanced the map's time to include this message.
			_data_timestamps[wrapped_bin] = _obstacle_map_body_frame.timestamp;
			_data_maxranges[wrapped_bin] = toCentimetres(distance_sensor.max_distance);
			_data_fov[wrapped_bin] = true;
		}
	}
}

void CollisionPrevention::_addObstacleSensorData(const obstacle_distance_s &obstacle, float vehicle_yaw)
{
	const float vehicle_yaw_deg = math::degrees(vehicle_yaw);
	float yaw_offset_deg = 0.f;

	if ((obstacle.frame == obstacle_distance_s::MAV_FRAME_GLOBAL)
	    || (obstacle.frame == obstacle_distance_s::MAV_FRAME_LOCAL_NED)) {
		// World-referenced: the map is in the body frame.
		yaw_offset_deg = vehicle_yaw_deg;

	} else if (obstacle.frame != obstacle_distance_s::MAV_FRAME_BODY_FRD) {
		mavlink_log_critical(&_mavlink_log_pub, "Obstacle message received in unsupported frame %i\t",
				     static_cast<int>(obstacle.frame));
		events::send<uint8_t>(26314295, {events::LogLevel::Error, events::LogLevelInternal::Error},
				      "Obstacle message received in unsupported frame {1}", obstacle.frame);
		return;
	}

	// Goes through the map's bins and looks up the message entry for each, so a message with a
	// coarser increment still fills every bin it covers.
	for (int i = 0; i < BIN_COUNT; i++) {
		const float angle = matrix::wrap(yaw_offset_deg + _obstacle_map_body_frame.angle_offset + BIN_SIZE * i
						 - obstacle.angle_offset, 0.f, 360.f);
		const float index_f = ceilf(angle / obstacle.increment);

		// An index past the message's entries is no data.
		if (!(index_f >= 0.f) || (index_f >= static_cast<float>(BIN_COUNT_MAX))) {
			continue;
		}

		const uint16_t value = obstacle.distances[static_cast<int>(index_f)];

		if (value == NO_DATA) {
			continue;
		}

		// Metres are used only for the comparison; the bin keeps the message's own centimetres. An
		// entry at or above max_distance counts as nothing seen.
		if (_enterData(i, obstacle.max_distance * 0.01f, value * 0.01f)) {
			_obstacle_map_body_frame.distances[i] = value;
			_data_timestamps[i] = _obstacle_map_body_frame.timestamp;
			_data_maxranges[i] = obstacle.max_distance;
			_data_fov[i] = true;
		}
	}
}

void CollisionPrevention::_updateObstacleMap()
{
	// The attitude is refreshed first because both kinds of range data are placed with it.
	_sub_vehicle_attitude.update(&_vehicle_attitude);
	const Quatf attitude(_vehicle_attitude.q);

	for (uORB::Subscription &sub : _sub_distance_sensor) {
		distance_sensor_s distance_sensor{};

		if (!sub.update(&distance_sensor)) {
			continue;
		}

		if ((getElapsedTime(&distance_sensor.timestamp) >= RANGE_STREAM_TIMEOUT_US)
		    || (distance_sensor.orientation == distance_sensor_s::ROTATION_UPWARD_FACING)
		    || (distance_sensor.orientation == distance_sensor_s::ROTATION_DOWNWARD_FACING)) {
			continue;
		}

		// The time only moves forward, so the overall time-out follows the newest message from any
		// source.
		_obstacle_map_body_frame.timestamp = math::max(_obstacle_map_body_frame.timestamp, distance_sensor.timestamp);
		_obstacle_map_body_frame.max_distance = math::max(_obstacle_map_body_frame.max_distance,
							clampCentimetres(distance_sensor.max_distance * 100.f));
		_obstacle_map_body_frame.min_distance = math::min(_obstacle_map_body_frame.min_distance,
							clampCentimetres(distance_sensor.min_distance * 100.f));
		_addDistanceSensorData(distance_sensor, attitude);
	}

	if (_sub_obstacle_distance.update(&_obstacle_distance)) {
		const obstacle_distance_s &obstacle = _obstacle_distance;

		// Outside input: an increment that cannot cover the circle, or a
		// non-finite offset, is not used.
		const bool valid = isfinite(obstacle.increment) && (obstacle.increment >= MIN_MESSAGE_INCREMENT)
				   && isfinite(obstacle.angle_offset);

		if (valid && (getElapsedTime(&obstacle.timestamp) < RANGE_STREAM_TIMEOUT_US)) {
			_obstacle_map_body_frame.timestamp = math::max(_obstacle_map_body_frame.timestamp, obstacle.timestamp);
			_obstacle_map_body_frame.max_distance = math::max(_obstacle_map_body_frame.max_distance,
								obstacle.max_distance);
			_obstacle_map_body_frame.min_distance = math::min(_obstacle_map_body_frame.min_distance,
								obstacle.min_distance);
			_addObstacleSensorData(obstacle, yawOf(_vehicle_attitude));
		}
	}

	// Published on each call, even without new data. Bins that expire later in the same cycle
	// appear as no data in the next message.
	_obstacle_distance_pub.publish(_obstacle_map_body_frame);
}

void CollisionPrevention::_adaptSetpointDirection(Vector2f &setpoint_dir, int &setpoint_index, float vehicle_yaw)
{
	const float cp_dist = _param_cp_dist.get();
	// An angle of 30 degrees with 10-degree bins allows three bins either way; the search never
	// goes beyond half a circle on a side.
	const int guidance_bins = math::constrain(static_cast<int>(floorf(_param_cp_guide_ang.get() / BIN_SIZE)), 0,
				  BIN_COUNT / 2);
	const uint16_t *distances = _obstacle_map_body_frame.distances;
	float best_cost = 9999.f;
	int best_index = setpoint_index;

	// The index stays unwrapped so that the deviation can be counted across bin 0; only array
	// accesses wrap it.
	for (int i = setpoint_index - guidance_bins; i <= setpoint_index + guidance_bins; i++) {
		const int bin = wrapBin(i, BIN_COUNT);

		if (distances[bin] == NO_DATA) {
			continue;
		}

		// The bin and its neighbours, a neighbour without data counting as
		// the distance to keep.
		float mean_dist = 0.f;

		for (int j = i - 1; j <= i + 1; j++) {
			const uint16_t d = distances[wrapBin(j, BIN_COUNT)];
			mean_dist += (d == NO_DATA) ? cp_dist * 100.f : static_cast<float>(d);
		}

		const float deviation_cost = static_cast<float>((i > setpoint_index) ? i - setpoint_index : setpoint_index - i) * 50.f * cp_dist;
		// Lower is better. With 2 m to keep, each bin of deviation costs 100. If the setpoint's
		// bin and its neighbours hold 300 cm, the cost is -600; two bins away with 500 cm all
		// round it is 200 - 500 - 500 = -800, so that bin wins.
		const float cost = deviation_cost - mean_dist / 3.f - static_cast<float>(distances[bin]);

		if (cost < best_cost) {
			best_cost = cost;
			best_index = bin;
		}
	}

	// If the setpoint's own bin wins, the exact direction is kept instead of being snapped to the
	// bin's angle. Otherwise the yaw is added to turn the bin's angle back into the setpoint's
	// frame.
	if (best_index != setpoint_index) {
		const float angle = math::radians(_obstacle_map_body_frame.angle_offset + BIN_SIZE * best_index) + vehicle_yaw;
		setpoint_dir = Vector2f(cosf(angle), sinf(angle));
		setpoint_index = best_index;
	}
}

void CollisionPrevention::_calculateConstrainedSetpoint(Vector2f &setpoint, const Vector2f &curr_pos,
		const Vector2f &curr_vel)
{
	(void)curr_pos;
	// Must come first: it refreshes both the attitude and the map time used below.
	_updateObstacleMap();
	const float vehicle_yaw = yawOf(_vehicle_attitude);

	if (getElapsedTime(&_obstacle_map_body_frame.timestamp) >= RANGE_STREAM_TIMEOUT_US) {
		// No fresh range data: stop, and after a longer outage hand over to loiter.
		setpoint.setZero();

		// Allows one pass per second, and none in the first second after activation. The inner
		// test also requires both the outage and the activation to be older than the hold time.
		if ((getElapsedTime(&_last_timeout_warning) > 1000000) && (getElapsedTime(&_time_activated) > 1000000)) {
			if ((getElapsedTime(&_obstacle_map_body_frame.timestamp) > TIMEOUT_HOLD_US)
			    && (getElapsedTime(&_time_activated) > TIMEOUT_HOLD_US)) {
				_publishVehicleCmdDoLoiter();
			}

			_last_timeout_warning = getTime();
		}

		return;
	}

	const float setpoint_length = setpoint.norm();

	// Too short to have a direction, and dividing by it would be unstable; it is passed on
	// unchanged.
	if (setpoint_length <= 0.001f) {
		return;
	}

	Vector2f setpoint_dir = setpoint / setpoint_length;
	// A direction of 10 degrees with a yaw of 90 gives -80, which wraps to 280 and falls in bin 28
	// if bins are 10 degrees wide.
	const float sp_angle_body_deg = math::degrees(atan2f(setpoint_dir(1), setpoint_dir(0)) - vehicle_yaw)
					- _obstacle_map_body_frame.angle_offset;
	int sp_index = static_cast<int>(floorf(matrix::wrap(sp_angle_body_deg, 0.f, 360.f) / BIN_SIZE));
	sp_index = math::constrain(sp_index, 0, BIN_COUNT - 1);
	// Direction and index are changed together, so everything below must use the updated pair.
	_adaptSetpointDirection(setpoint_dir, sp_index, vehicle_yaw);

	const float min_dist_to_keep = math::max(_param_cp_dist.get(), _obstacle_map_body_frame.min_distance / 100.f);
	const float acc_hor = _param_mpc_acc_hor.get();
	// Stopping from speed v is taken to need v²/(2a) + 2av/j metres, with a the acceleration and j
	// the jerk. Solved for v, this gives the root used below with a0 = 4a²/j. For a = 2 and j = 4,
	// a0 is 4 and 3 m of room allow (sqrt(16 + 48) - 4) / 2 = 2 m/s.
	const float a0 = 4.f * acc_hor * acc_hor / _param_mpc_jerk_max.get();
	// Starts at the requested speed and is only ever lowered, so the result cannot be faster than
	// the request.
	float vel_max = setpoint_length;
	int num_fov_bins = 0;

	for (int i = 0; i < BIN_COUNT; i++) {
		if (getElapsedTime(&_data_timestamps[i]) > RANGE_STREAM_TIMEOUT_US) {
			_obstacle_map_body_frame.distances[i] = NO_DATA;
		}

		const float angle = math::radians(_obstacle_map_body_frame.angle_offset + BIN_SIZE * i) + vehicle_yaw;
		const Vector2f bin_direction(cosf(angle), sinf(angle));
		const uint16_t distance_cm = _obstacle_map_body_frame.distances[i];

		if (distance_cm == NO_DATA) {
			// No data where the setpoint points: stop, unless moving into
			// directions no sensor sees is allowed.
			if ((i == sp_index) && (!_param_cp_go_nodata.get() || _data_fov[i])) {
				vel_max = 0.f;
			}

			continue;
		}

		num_fov_bins++;

		if (distance_cm <= _obstacle_map_body_frame.min_distance) {
			continue;
		}

		if (bin_direction.dot(setpoint_dir) <= 0.f) {
			continue;
		}

		// Only motion toward the bin uses up distance; moving away must not add room.
		const float curr_vel_parallel = math::max(curr_vel.dot(bin_direction), 0.f);
		float delay_distance = curr_vel_parallel * _param_cp_delay.get();

		if (distance_cm < _data_maxranges[i]) {
			// The obstacle may have come closer since the reading.
			delay_distance += curr_vel_parallel * (getElapsedTime(&_data_timestamps[i]) * 1e-6f);
		}

		// With 5 m measured, 2 m to keep, 2 m/s of approach and 0.4 s of delay, 5 - 2 - 0.8 = 2.2
		// m remain.
		const float stop_distance = math::max(distance_cm * 0.01f - min_dist_to_keep - delay_distance, 0.f);
		const float cos_theta = bin_direction.dot(setpoint_dir);
		float vel_max_bin = vel_max;

		// The limit applies to the speed toward the bin, so it is divided by the cosine: 1 m/s
		// toward a bin 60 degrees off allows 2 m/s along the setpoint. Near a right angle the
		// divisor approaches zero, and the bin sets no limit.
		if (cos_theta > 0.01f) {
			const float vel_max_posctrl = stop_distance * _param_mpc_xy_p.get();
			const float vel_max_smooth = math::max((sqrtf(a0 * a0 + 8.f * acc_hor * stop_distance) - a0) / 2.f, 0.f);
			vel_max_bin = math::min(vel_max_posctrl, vel_max_smooth) / cos_theta;
		}

		if (vel_max_bin >= 0.f) {
			vel_max = math::min(vel_max, vel_max_bin);
		}
	}

	// No data in any bin: the vehicle stops.
	setpoint = (num_fov_bins > 0) ? setpoint_dir * vel_max : Vector2f();
}

void CollisionPrevention::modifySetpoint(Vector2f &original_setpoint, float max_speed, const Vector2f &curr_pos,
		const Vector2f &curr_vel)
{
	Vector2f new_setpoint = original_setpoint;
	_calculateConstrainedSetpoint(new_setpoint, curr_pos, curr_vel);

	// Compared per axis against the setpoint as it came in: at a maximum speed of 10 m/s, a change
	// above 0.5 m/s counts as interference.
	_interfering = (fabsf(new_setpoint(0) - original_setpoint(0)) > 0.05f * max_speed)
		       || (fabsf(new_setpoint(1) - original_setpoint(1)) > 0.05f * max_speed);

	collision_constraints_s constraints{};
	constraints.timestamp = getTime();
	original_setpoint.copyTo(constraints.original_setpoint);
	new_setpoint.copyTo(constraints.adapted_setpoint);
	_constraints_pub.publish(constraints);

	// Written back last, because the comparison and the published message both need the unmodified
	// setpoint.
	original_setpoint = new_setpoint;
}

// Only requests the mode change; the caller has already zeroed the setpoint, so zero velocity is
// demanded meanwhile.
void CollisionPrevention::_publishVehicleCmdDoLoiter()
{
	vehicle_command_s command{};
	command.timestamp = getTime();
	command.command = vehicle_command_s::VEHICLE_CMD_DO_SET_MODE;
	command.param1 = 1.f; // custom mode
	command.param2 = 4.f; // auto
	command.param3 = 3.f; // loiter

	// Addressed to and from this vehicle, so that the commander accepts it
	// whatever the system id is.
	command.target_system = static_cast<uint8_t>(_param_mav_sys_id.get());
	command.target_component = static_cast<uint8_t>(_param_mav_comp_id.get());
	command.source_system = static_cast<uint8_t>(_param_mav_sys_id.get());
	command.source_component = static_cast<uint8_t>(_param_mav_comp_id.get());
	command.confirmation = 0;
	command.from_external = false;
	_vehicle_command_pub.publish(command);
}

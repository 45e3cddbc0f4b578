// The remote identification's location: status, position, speeds and their accuracies,
// each from a source younger than 10 s, else the message's "unknown" values.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <matrix/math.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/home_position.h>
#include <uORB/topics/sensor_gps.h>
#include <uORB/topics/vehicle_air_data.h>
#include <uORB/topics/vehicle_land_detected.h>
#include <uORB/topics/vehicle_local_position.h>
#include <uORB/topics/vehicle_status.h>

#include <math.h>

// Combines up to six topics into one message that stays useful when some are missing. send()
// copies the records into locals, lets fresh() or the stricter height test decide which pointers
// in Sources are set, and hands them to content(). That starts from the "unknown" values and
// overwrites only what a present source supports, with gps_fields() handling the satellite part.
// If no source is present, nothing is sent.
class MavlinkStreamOpenDroneIdLocation : public MavlinkStreamOf<MavlinkStreamOpenDroneIdLocation>
{
public:
	static constexpr const char *NAME = "OPEN_DRONE_ID_LOCATION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_OPEN_DRONE_ID_LOCATION;
	unsigned get_size() override
	{
		// Not tied to an advertised topic as there is no single source the message depends on.
		return MAVLINK_MSG_ID_OPEN_DRONE_ID_LOCATION_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;
	}

	// The sources, each null when missing or 10 s old or older. `height_lpos` is the local
	// position when it may give the height over take-off (news, younger than 1 s, z valid
	// and global) and `home` the home position when its altitude is valid.
	struct Sources {
		// The pointers refer to the locals of send() and own nothing, so a Sources object must not
		// outlive them.
		const vehicle_land_detected_s *land{nullptr};
		const vehicle_status_s *status{nullptr};
		const sensor_gps_s *gps{nullptr};
		const vehicle_air_data_s *air_data{nullptr};
		const vehicle_local_position_s *height_lpos{nullptr};
		const home_position_s *home{nullptr};
	};

	static constexpr hrt_abstime MAX_AGE_US = 10000000;

	// The message; *contributed tells whether any source filled a field.
	static mavlink_open_drone_id_location_t content(const Sources &src, hrt_abstime now, bool *contributed)
	{
		using mavlink_fields::round_to;
		mavlink_open_drone_id_location_t msg{};
		// These defaults stand for "unknown" and have to be set before the sources are looked at,
		// since a zero from the initialiser would read as a real altitude, direction or speed.
		msg.altitude_geodetic = -1000.0f;
		msg.altitude_barometric = -1000.0f;
		msg.height = -1000.0f;
		msg.timestamp = 0xFFFF;
		msg.direction = 36100;
		msg.speed_horizontal = 25500;
		msg.speed_vertical = 6300;
		bool any = false;

		if (src.land != nullptr) {
			msg.status = src.land->landed ? MAV_ODID_STATUS_GROUND : MAV_ODID_STATUS_AIRBORNE;
			any = true;
		}

		if (src.status != nullptr) {
			// Comes after the landed state on purpose: an armed vehicle in failsafe replaces
			// ground or airborne with emergency.
			if (src.status->failsafe && src.status->arming_state == vehicle_status_s::ARMING_STATE_ARMED) {
				msg.status = MAV_ODID_STATUS_EMERGENCY;
			}

			// A fresh status counts as a contribution even when it changes no field, so the
			// message still goes out.
			any = true;
		}

		if (src.gps != nullptr) {
			gps_fields(*src.gps, now, msg);
			any = true;
		}

		if (src.air_data != nullptr) {
			msg.altitude_barometric = src.air_data->baro_alt_meter;
			msg.barometer_accuracy = MAV_ODID_VER_ACC_150_METER;
			any = true;
		}

		if (src.height_lpos != nullptr && src.home != nullptr) {
			msg.height_reference = MAV_ODID_HEIGHT_REF_OVER_TAKEOFF;
			// Local z points down, so reference altitude minus z is the vehicle's altitude. With a
			// reference of 100, z of -20 and home at 95 the height is 25.
			msg.height = src.height_lpos->ref_alt - src.height_lpos->z - src.home->alt;
			any = true;
		}

		*contributed = any;
		return msg;
	}

	// Accuracy classes of the remote-id standard: the first bound above the value.
	static uint8_t horizontal_accuracy_of(float eph) { return accuracy_class(eph, H_ACC); }
	static uint8_t vertical_accuracy_of(float epv) { return accuracy_class(epv, V_ACC); }
	static uint8_t speed_accuracy_of(float speed_accuracy) { return accuracy_class(speed_accuracy, SPEED_ACC); }

private:
	// One row of a table that accuracy_class() walks: the exclusive upper bound and the class it
	// gives.
	struct AccuracyClass {
		float below;
		uint8_t value;
	};
	// Bounds must rise, because the first match wins, and the row with bound 0 must stay last,
	// because it ends the loop.
	static constexpr AccuracyClass H_ACC[] = {{1.0f, 12}, {3.0f, 11}, {10.0f, 10}, {30.0f, 9}, {0.0f, 0}};
	static constexpr AccuracyClass V_ACC[] = {{1.0f, 6}, {3.0f, 5}, {10.0f, 4}, {25.0f, 3}, {45.0f, 2}, {150.0f, 1}, {0.0f, 0}};
	static constexpr AccuracyClass SPEED_ACC[] = {{0.3f, 4}, {1.0f, 3}, {3.0f, 2}, {10.0f, 1}, {0.0f, 0}};

	// A NaN matches no bound and is "unknown" (0).
	static uint8_t accuracy_class(float value, const AccuracyClass *classes)
	{
		// With H_ACC, 2.5 fails the bound 1 and matches 3, giving 11; exactly 3.0 moves on to 10.
		// A value of 30 or more reaches the end row and gives 0.
		for (; classes->below > 0.0f; classes++) {
			if (value < classes->below) {
				return classes->value;
			}
		}

		return 0;
	}

	static void gps_fields(const sensor_gps_s &gps, hrt_abstime now, mavlink_open_drone_id_location_t &msg)
	{
		using mavlink_fields::round_to;

		if (gps.vel_ned_valid) {
			if (isfinite(gps.cog_rad)) {
				const uint16_t direction = round_to<uint16_t>(matrix::wrap_2pi(gps.cog_rad) * mavlink_fields::RAD_TO_DEG * 100.0f);
				// Rounding can reach a full circle: 359.996 degrees becomes 36000 hundredths,
				// which is sent as 0.
				msg.direction = direction >= 36000 ? 0 : direction;
			}

			const float speed = sqrtf(gps.vel_n_m_s * gps.vel_n_m_s + gps.vel_e_m_s * gps.vel_e_m_s) * 100.0f;
			// Limited to 254.25 m/s in cm/s, which keeps a real speed apart from the "unknown"
			// value 25500.
			msg.speed_horizontal = round_to<uint16_t>(speed > 25425.0f ? 25425.0f : speed);
			// Down velocity is negated so that climbing is positive; the limit of 6200 stays below
			// the "unknown" 6300.
			const float climb = -gps.vel_d_m_s * 100.0f;
			msg.speed_vertical = round_to<int16_t>(climb > 6200.0f ? 6200.0f : (climb < -6200.0f ? -6200.0f : climb));
			msg.speed_accuracy = speed_accuracy_of(gps.s_variance_m_s);
		}

		// Latitude and longitude need a lower fix type than the altitude and accuracies below, so
		// a message may carry a position while its altitude is still unknown.
		if (gps.fix_type > 1) {
			msg.latitude = gps.lat;
			msg.longitude = gps.lon;
		}

		if (gps.fix_type > 2) {
			msg.altitude_geodetic = (float)gps.alt / 1000.0f;
			msg.horizontal_accuracy = horizontal_accuracy_of(gps.eph);
			msg.vertical_accuracy = vertical_accuracy_of(gps.epv);
		}

		if (gps.time_utc_usec != 0) {
			// The modulo in integers: seconds since the full hour keep their milliseconds.
			msg.timestamp = (float)((gps.time_utc_usec / 1000) % 3600000) * 0.001f;

			// The accuracy is claimed only for a record younger than 1 s, though the time itself
			// is sent from an older one too.
			if (now < gps.timestamp + 1000000) {
				msg.timestamp_accuracy = MAV_ODID_TIME_ACC_1_0_SECOND;
			}
		}
	}

	friend class MavlinkStreamOf<MavlinkStreamOpenDroneIdLocation>;
	explicit MavlinkStreamOpenDroneIdLocation(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	template<typename T>
	static const T *fresh(uORB::Subscription &sub, T &record, hrt_abstime now)
	{
		// The age limit is added to the timestamp rather than subtracting the timestamp from now:
		// a record published just after now was taken would make the unsigned difference wrap and
		// look very old.
		return sub.copy(&record) && now < record.timestamp + MAX_AGE_US ? &record : nullptr;
	}

	bool send() override
	{
		const hrt_abstime now = hrt_absolute_time();
		vehicle_land_detected_s land;
		vehicle_status_s status;
		sensor_gps_s gps;
		vehicle_air_data_s air_data;
		vehicle_local_position_s lpos;
		home_position_s home;
		Sources src;
		src.land = fresh(_land_sub, land, now);
		src.status = fresh(_status_sub, status, now);
		src.gps = fresh(_gps_sub, gps, now);
		src.air_data = fresh(_air_data_sub, air_data, now);

		// The order matters: update() marks the local position as read, so it runs only once both
		// topics are advertised. The height is thus given only with a local position not yet seen
		// by this stream.
		if (_home_sub.advertised() && _local_pos_sub.advertised() && _local_pos_sub.update(&lpos)
		    && now < lpos.timestamp + 1000000 && lpos.z_valid && lpos.z_global && _home_sub.copy(&home) && home.valid_alt) {
			src.height_lpos = &lpos;
			src.home = &home;
		}

		bool contributed = false;
		const mavlink_open_drone_id_location_t msg = content(src, now, &contributed);

		if (!contributed) {
			return false;
		}

		mavlink_msg_open_drone_id_location_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _land_sub{ORB_ID(vehicle_land_detected)};
	uORB::Subscription _status_sub{ORB_ID(vehicle_status)};
	uORB::Subscription _gps_sub{ORB_ID(vehicle_gps_position)};
	uORB::Subscription _air_data_sub{ORB_ID(vehicle_air_data)};
	uORB::Subscription _home_sub{ORB_ID(home_position)};
	uORB::Subscription _local_pos_sub{ORB_ID(vehicle_local_position)};
};

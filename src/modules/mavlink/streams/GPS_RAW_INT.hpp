// GPS_RAW_INT: the first receiver's solution; after a second without one, a message
// that says so once a second.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <drivers/drv_hrt.h>
#include <math.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/sensor_gps.h>

// Relays the newest record of sensor_gps instance 0 and reports when the data stop. send()
// converts a fresh record with content() and notes its timestamp in _last_time; without news it
// compares that time with the clock. A no-GPS message sets _last_time to the present, which spaces
// such messages a second apart.
class MavlinkStreamGpsRawInt : public MavlinkStreamOf<MavlinkStreamGpsRawInt>
{
public:
	static constexpr const char *NAME = "GPS_RAW_INT";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_GPS_RAW_INT;
	unsigned get_size() override
	{
		return _gps_sub.advertised() ? MAVLINK_MSG_ID_GPS_RAW_INT_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

	static mavlink_gps_raw_int_t content(const sensor_gps_s &gps)
	{
		using stream_fields::saturate;
		// UINT16_MAX says "unknown": readings beyond the field stop short of it.
		static constexpr uint16_t U16_KNOWN = UINT16_MAX - 1;
		mavlink_gps_raw_int_t msg{};
		msg.time_usec = gps.timestamp;
		msg.fix_type = gps.fix_type;
		msg.lat = gps.lat;
		msg.lon = gps.lon;
		msg.alt = gps.alt;
		msg.alt_ellipsoid = gps.alt_ellipsoid;
		// A dilution of 1.2 is sent as 120; from 655.34 up the field stays at 65,534.
		msg.eph = saturate<uint16_t>(gps.hdop * 100.0f, 0, U16_KNOWN);
		msg.epv = saturate<uint16_t>(gps.vdop * 100.0f, 0, U16_KNOWN);
		// A negative or non-finite speed is sent as unknown; clamping it to 0 would report a
		// standstill.
		msg.vel = (isfinite(gps.vel_m_s) && gps.vel_m_s >= 0.0f) ? saturate<uint16_t>(gps.vel_m_s * 100.0f, 0, U16_KNOWN) :
			  UINT16_MAX;
		msg.cog = isfinite(gps.cog_rad) ? stream_fields::centidegrees_2pi(gps.cog_rad) : UINT16_MAX;
		msg.satellites_visible = gps.satellites_used;
		msg.h_acc = saturate<uint32_t>(gps.eph * 1000.0f);
		msg.v_acc = saturate<uint32_t>(gps.epv * 1000.0f);
		msg.vel_acc = saturate<uint32_t>(gps.s_variance_m_s * 1000.0f);

		// Without a finite heading, yaw and hdg_acc keep their zeros.
		if (isfinite(gps.heading)) {
			// 0 means "no heading": north is sent as 36,000.
			const uint16_t yaw = stream_fields::centidegrees_2pi(gps.heading);
			msg.yaw = (fabsf(gps.heading) < 0.00000012f || yaw == 0) ? 36000 : yaw;

			if (isfinite(gps.heading_accuracy)) {
				// Radians to units of 1e-5 degrees: 0.01 rad is about 0.573 degrees and is sent as
				// about 57,296.
				msg.hdg_acc = saturate<uint32_t>(gps.heading_accuracy * stream_fields::DEG_PER_RAD * 100000.0f);
			}
		}

		return msg;
	}

private:
	static constexpr hrt_abstime NO_GPS_PERIOD_US = 1000000;

	friend class MavlinkStreamOf<MavlinkStreamGpsRawInt>;
	explicit MavlinkStreamGpsRawInt(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		sensor_gps_s gps;

		if (_gps_sub.update(&gps)) {
			const mavlink_gps_raw_int_t msg = content(gps);
			mavlink_msg_gps_raw_int_send_struct(_mavlink->get_channel(), &msg);
			_last_time = gps.timestamp;
			return true;
		}

		const hrt_abstime now = hrt_absolute_time();

		// _last_time is 0 until a first record arrives, so a vehicle that never had GPS data stays
		// silent. Adding the period to _last_time, instead of subtracting _last_time from now,
		// avoids an unsigned wrap when the sample's timestamp is later than now.
		if (_last_time != 0 && now > _last_time + NO_GPS_PERIOD_US) {
			// The zeroed fix_type is GPS_FIX_TYPE_NO_GPS; the fields set below need their own
			// markers, since 0 would read as a measured value.
			mavlink_gps_raw_int_t msg{};
			msg.eph = UINT16_MAX;
			msg.epv = UINT16_MAX;
			msg.vel = UINT16_MAX;
			msg.cog = UINT16_MAX;
			msg.satellites_visible = UINT8_MAX;
			mavlink_msg_gps_raw_int_send_struct(_mavlink->get_channel(), &msg);
			_last_time = now;
			return true;
		}

		return false;
	}

	uORB::Subscription _gps_sub{ORB_ID(sensor_gps), 0};
	hrt_abstime _last_time{0};   // of the last sample sent, or of the last no-GPS message
};

// MAG_CAL_REPORT: after a parameter change, the calibration of each magnetometer that
// has one.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <lib/sensor_calibration/Magnetometer.hpp>
#include <lib/sensor_calibration/Utilities.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/sensor_mag.h>

// Uses a parameter update purely as a trigger: its content is not read. Each trigger makes send()
// walk the magnetometer instances, look up the calibration by the device id found in the sensor
// record, and send one message per calibrated device, so one call can send several messages or
// none.
class MavlinkStreamMagCalReport : public MavlinkStreamOf<MavlinkStreamMagCalReport>
{
public:
	static constexpr const char *NAME = "MAG_CAL_REPORT";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_MAG_CAL_REPORT;
	unsigned get_size() override
	{
		return _parameter_update_sub.advertised() ? MAVLINK_MSG_ID_MAG_CAL_REPORT_LEN + stream_fields::FRAME_OVERHEAD : 0;
	}

private:
	// Both the size of the subscription array and the bound of the loop in send(), which keeps the
	// index in range.
	static constexpr int MAGS = 4;

	friend class MavlinkStreamOf<MavlinkStreamMagCalReport>;
	explicit MavlinkStreamMagCalReport(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		parameter_update_s update;

		if (!_parameter_update_sub.update(&update)) {
			return false;
		}

		bool sent = false;

		for (int i = 0; i < MAGS; i++) {
			sensor_mag_s mag;

			// Only a device with a calibration slot of its own.
			if (!stream_fields::update_newest(_mag_subs[i], mag)
			    || calibration::FindCurrentCalibrationIndex(calibration::Magnetometer::SensorString(), mag.device_id) < 0) {
				continue;
			}

			// Built anew from the device id on each pass, so no calibration is kept between two
			// parameter updates.
			const calibration::Magnetometer cal{mag.device_id};

			mavlink_mag_cal_report_t msg{};
			// The id is the sensor instance, not the calibration slot: the slot index found above
			// only serves as a test.
			msg.compass_id = (uint8_t)i;
			msg.cal_status = MAG_CAL_SUCCESS;
			msg.ofs_x = cal.offset()(0);
			msg.ofs_y = cal.offset()(1);
			msg.ofs_z = cal.offset()(2);
			msg.diag_x = cal.scale()(0, 0);
			msg.diag_y = cal.scale()(1, 1);
			msg.diag_z = cal.scale()(2, 2);
			// Only the three elements above the diagonal are sent, in the order xy, xz, yz.
			msg.offdiag_x = cal.scale()(0, 1);
			msg.offdiag_y = cal.scale()(0, 2);
			msg.offdiag_z = cal.scale()(1, 2);
			msg.orientation_confidence = 1.0f;
			msg.old_orientation = (uint8_t)cal.rotation_enum();
			msg.new_orientation = msg.old_orientation;
			msg.scale_factor = 1.0f;
			mavlink_msg_mag_cal_report_send_struct(_mavlink->get_channel(), &msg);
			sent = true;
		}

		return sent;
	}

	uORB::Subscription _parameter_update_sub{ORB_ID(parameter_update)};
	uORB::SubscriptionMultiArray<sensor_mag_s, MAGS> _mag_subs{ORB_ID::sensor_mag};
};

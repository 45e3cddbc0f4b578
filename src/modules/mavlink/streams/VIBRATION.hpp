// VIBRATION: the selected accelerometer's vibration levels and every IMU's clipping.
#pragma once

#include "stream_fields.hpp"

#include "../mavlink_main.h"
#include "../mavlink_stream.h"

#include <drivers/drv_hrt.h>
#include <uORB/Subscription.hpp>
#include <uORB/SubscriptionMultiArray.hpp>
#include <uORB/topics/sensor_selection.h>
#include <uORB/topics/vehicle_imu_status.h>

// Combines the status records of up to three IMUs into one message. News from any of them triggers
// it, and then all are read again, so the message shows each IMU's latest state. Clipping is
// reported per IMU, but the vibration levels come only from the one whose accelerometer is
// selected.
class MavlinkStreamVibration : public MavlinkStreamOf<MavlinkStreamVibration>
{
public:
	static constexpr const char *NAME = "VIBRATION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_VIBRATION;
	unsigned get_size() override
	{
		// One advertised IMU is enough, since a single message covers them all.
		for (uORB::Subscription &s : _status_subs) {
			if (s.advertised()) {
				return MAVLINK_MSG_ID_VIBRATION_LEN + stream_fields::FRAME_OVERHEAD;
			}
		}

		return 0;
	}

private:
	// Matches the message's three clipping fields; it sizes both the subscriptions and the pointer
	// table in send(), so a larger number would leave null pointers there.
	static constexpr int IMUS = 3;

	friend class MavlinkStreamOf<MavlinkStreamVibration>;
	explicit MavlinkStreamVibration(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		bool news = false;

		for (uORB::Subscription &s : _status_subs) {
			news |= s.updated();
		}

		if (!news) {
			return false;
		}

		sensor_selection_s selection{};
		_selection_sub.copy(&selection);
		mavlink_vibration_t msg{};
		// The time of sending, as the records combined here have different sample times.
		msg.time_usec = hrt_absolute_time();
		bool vibration_set = false;
		uint32_t *const clipping[IMUS] {&msg.clipping_0, &msg.clipping_1, &msg.clipping_2};

		for (int i = 0; i < IMUS; i++) {
			vehicle_imu_status_s status;

			if (!_status_subs[i].copy(&status)) {
				// An IMU without a record keeps a clipping count of 0, and the others keep their
				// own index.
				continue;
			}

			// An ID of 0 means no selection; without that test it would match a status whose own
			// ID is 0. The first match wins.
			if (!vibration_set && selection.accel_device_id != 0 && status.accel_device_id == selection.accel_device_id) {
				// The three fields are not axes here: x carries the coning metric, y the gyro
				// vibration and z the accelerometer vibration.
				msg.vibration_x = status.delta_angle_coning_metric;
				msg.vibration_y = status.gyro_vibration_metric;
				msg.vibration_z = status.accel_vibration_metric;
				vibration_set = true;
			}

			// Counts since start: their sum is held at the field's end instead of wrapping.
			const uint64_t sum = (uint64_t)status.accel_clipping[0] + status.accel_clipping[1] + status.accel_clipping[2];
			*clipping[i] = sum > UINT32_MAX ? UINT32_MAX : (uint32_t)sum;
		}

		mavlink_msg_vibration_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _selection_sub{ORB_ID(sensor_selection)};
	uORB::SubscriptionMultiArray<vehicle_imu_status_s, IMUS> _status_subs{ORB_ID::vehicle_imu_status};
};

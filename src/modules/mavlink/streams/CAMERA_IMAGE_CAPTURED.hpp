// Each image the camera reports as taken, with where and how the vehicle was.
#pragma once

#include "field_conversions.hpp"
#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/camera_capture.h>

// Sends at most one capture record per call, converted to the message's integer units. send()
// first makes sure the link has room for a frame, then takes the record, lets content() convert it
// and sends the result. content() is static and uses nothing but the record.
class MavlinkStreamCameraImageCaptured : public MavlinkStreamOf<MavlinkStreamCameraImageCaptured>
{
public:
	static constexpr const char *NAME = "CAMERA_IMAGE_CAPTURED";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED;
	bool const_rate() override { return true; }
	unsigned get_size() override
	{
		return _capture_sub.advertised() ? MAVLINK_MSG_ID_CAMERA_IMAGE_CAPTURED_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

	static mavlink_camera_image_captured_t content(const camera_capture_s &capture)
	{
		using namespace mavlink_fields;
		mavlink_camera_image_captured_t msg{};
		msg.time_boot_ms = time_boot_ms(capture.timestamp);
		msg.time_utc = capture.timestamp_utc;
		msg.camera_id = 1;
		// Degrees become units of 1e-7 degree: 47.3977419 gives 473977419. The factor 1e7 is a
		// double, so the product is computed in double; a float, with its 24 significant bits,
		// could not hold all these digits.
		msg.lat = round_to<int32_t>(capture.lat * 1e7);
		msg.lon = round_to<int32_t>(capture.lon * 1e7);
		// Metres become millimetres, here and for the ground distance below: 12.5 m goes out as
		// 12500.
		msg.alt = round_to<int32_t>(capture.alt * 1000.0f);
		msg.relative_alt = round_to<int32_t>(capture.ground_distance * 1000.0f);

		for (int i = 0; i < 4; i++) {
			msg.q[i] = capture.q[i];
		}

		msg.image_index = (int32_t)capture.seq;
		msg.capture_result = capture.result;
		return msg;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamCameraImageCaptured>;
	explicit MavlinkStreamCameraImageCaptured(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		camera_capture_s capture;

		// Checked before taking the record, so a capture waits for room instead of being lost.
		if (_mavlink->get_free_tx_buf() < get_size() || !_capture_sub.update(&capture)) {
			return false;
		}

		// Reached only after update() has filled the record, which is otherwise uninitialised.
		const mavlink_camera_image_captured_t msg = content(capture);
		mavlink_msg_camera_image_captured_send_struct(_mavlink->get_channel(), &msg);
		return true;
	}

	uORB::Subscription _capture_sub{ORB_ID(camera_capture)};
};

// Each camera trigger: the trigger event, then the capture commands for the camera.
#pragma once

#include "mavlink_main.h"
#include "mavlink_stream.h"

#include <uORB/Subscription.hpp>
#include <uORB/topics/camera_status.h>
#include <uORB/topics/camera_trigger.h>

#include <math.h>

// Answers each usable trigger record with three messages: the trigger itself, an image-start
// command and a digicam command. send() repeats this while the link has room for all three and the
// topic has news. The commands are addressed with the ids of the latest camera status, which is
// read again for each trigger. _capture_sequence lives as long as the stream and numbers the image
// requests from 0.
class MavlinkStreamCameraTrigger : public MavlinkStreamOf<MavlinkStreamCameraTrigger>
{
public:
	static constexpr const char *NAME = "CAMERA_TRIGGER";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_CAMERA_TRIGGER;
	bool const_rate() override { return true; }
	unsigned get_size() override
	{
		// Counts the trigger frame alone; send() adds the room for the two commands itself.
		return _trigger_sub.advertised() ? MAVLINK_MSG_ID_CAMERA_TRIGGER_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES : 0;
	}

private:
	static constexpr unsigned COMMAND_SIZE = MAVLINK_MSG_ID_COMMAND_LONG_LEN + MAVLINK_NUM_NON_PAYLOAD_BYTES;

	friend class MavlinkStreamOf<MavlinkStreamCameraTrigger>;
	explicit MavlinkStreamCameraTrigger(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		bool sent = false;

		// The trigger and both commands go out together or wait in the queue.
		while (_mavlink->get_free_tx_buf() >= get_size() + 2 * COMMAND_SIZE && _trigger_sub.updated()) {
			camera_trigger_s trigger;

			if (!_trigger_sub.update(&trigger)) {
				break;
			}

			// Records without a timestamp and feedback records are taken from the topic but not
			// sent, so they use up neither room nor a sequence number.
			if (trigger.timestamp == 0 || trigger.feedback) {
				continue;
			}

			mavlink_msg_camera_trigger_send(_mavlink->get_channel(), trigger.timestamp, trigger.seq);
			// _status is a zeroed member, so until a camera status is published both commands
			// carry component id 0.
			_status_sub.copy(&_status);
			const mavlink_channel_t chan = _mavlink->get_channel();
			// One image from every camera; param4 counts the requests of this stream.
			mavlink_msg_command_long_send(chan, Mavlink::get_system_id(), _status.active_comp_id,
						      MAV_CMD_IMAGE_START_CAPTURE, 0, 0.0f, 0.0f, 1.0f, (float)_capture_sequence++,
						      NAN, NAN, NAN);
			// Unlike the command above, which carries this vehicle's own system id, this one goes
			// to the system id of the active camera. The 1.0 is param5; the other parameters are
			// NaN, meaning not set.
			mavlink_msg_command_long_send(chan, _status.active_sys_id, _status.active_comp_id, MAV_CMD_DO_DIGICAM_CONTROL,
						      0, NAN, NAN, NAN, NAN, 1.0f, NAN, NAN);
			sent = true;
		}

		return sent;
	}

	uORB::Subscription _trigger_sub{ORB_ID(camera_trigger)};
	uORB::Subscription _status_sub{ORB_ID(camera_status)};
	camera_status_s _status{};
	uint32_t _capture_sequence{0};
};

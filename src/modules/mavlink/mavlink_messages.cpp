// The stream classes and their factory table, in the order of the stream catalogue.

#include "mavlink_messages.h"

#include "mavlink_heartbeat.h"
#include "mavlink_main.h"
#include "mavlink_receiver.h"
#include "streams/ACTUATOR_OUTPUT_STATUS.hpp"
#include "streams/ALTITUDE.hpp"
#include "streams/ATTITUDE_TARGET.hpp"
#include "streams/BATTERY_STATUS.hpp"
#include "streams/CAMERA_IMAGE_CAPTURED.hpp"
#include "streams/CAMERA_TRIGGER.hpp"
#include "streams/COLLISION.hpp"
#include "streams/COMPONENT_INFORMATION.hpp"
#include "streams/COMPONENT_METADATA.hpp"
#include "streams/DISTANCE_SENSOR.hpp"
#include "streams/EFI_STATUS.hpp"
#include "streams/ESC_INFO.hpp"
#include "streams/ESC_STATUS.hpp"
#include "streams/ESTIMATOR_STATUS.hpp"
#include "streams/EXTENDED_SYS_STATE.hpp"
#include "streams/FLIGHT_INFORMATION.hpp"
#include "streams/GLOBAL_POSITION_INT.hpp"
#include "streams/GPS_GLOBAL_ORIGIN.hpp"
#include "streams/GPS_RAW_INT.hpp"
#include "streams/GPS_RTCM_DATA.hpp"
#include "streams/GPS_STATUS.hpp"
#include "streams/HIGHRES_IMU.hpp"
#include "streams/HIL_ACTUATOR_CONTROLS.hpp"
#include "streams/HIL_STATE_QUATERNION.hpp"
#include "streams/HOME_POSITION.hpp"
#include "streams/HYGROMETER_SENSOR.hpp"
#include "streams/LANDING_TARGET.hpp"
#include "streams/LOCAL_POSITION_NED.hpp"
#include "streams/MAG_CAL_REPORT.hpp"
#include "streams/MANUAL_CONTROL.hpp"
#include "streams/MOUNT_ORIENTATION.hpp"
#include "streams/NAV_CONTROLLER_OUTPUT.hpp"
#include "streams/OBSTACLE_DISTANCE.hpp"
#include "streams/OPEN_DRONE_ID_BASIC_ID.hpp"
#include "streams/OPEN_DRONE_ID_LOCATION.hpp"
#include "streams/OPEN_DRONE_ID_SYSTEM.hpp"
#include "streams/OPTICAL_FLOW_RAD.hpp"
#include "streams/ORBIT_EXECUTION_STATUS.hpp"
#include "streams/POSITION_TARGET_GLOBAL_INT.hpp"
#include "streams/POSITION_TARGET_LOCAL_NED.hpp"
#include "streams/RAW_RPM.hpp"
#include "streams/RC_CHANNELS.hpp"
#include "streams/SCALED_IMU.hpp"
#include "streams/SCALED_IMU2.hpp"
#include "streams/SCALED_IMU3.hpp"
#include "streams/SCALED_PRESSURE.hpp"
#include "streams/SERVO_OUTPUT_RAW_0.hpp"
#include "streams/SERVO_OUTPUT_RAW_1.hpp"
#include "streams/STORAGE_INFORMATION.hpp"
#include "streams/SYSTEM_TIME.hpp"
#include "streams/SYS_STATUS.hpp"
#include "streams/TIMESYNC.hpp"
#include "streams/TIME_ESTIMATE_TO_TARGET.hpp"
#include "streams/TRAJECTORY_REPRESENTATION_WAYPOINTS.hpp"
#include "streams/VFR_HUD.hpp"
#include "streams/VIBRATION.hpp"
#include "streams/WIND_COV.hpp"

#include <matrix/math.hpp>
#include <tav_platform_common/log.h>
#include <uORB/Subscription.hpp>
#include <uORB/topics/actuator_armed.h>
#include <uORB/topics/mavlink_log.h>
#include <uORB/topics/vehicle_angular_velocity.h>
#include <uORB/topics/vehicle_attitude.h>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_control_mode.h>
#include <uORB/topics/vehicle_status.h>

#include <string.h>

namespace
{

using stream_fields::FRAME_OVERHEAD;   // 10-byte header, 2-byte checksum

// Defines the telemetry streams that are built in place and joins them, with those from the
// streams headers, into one constant table that maps a name and a message id to a factory
// function. In each class here send() puts messages on the channel of its Mavlink instance and
// returns true when it sent something, false when it did not. Classes that report topic data hold
// their own uORB subscriptions, so no two streams share read positions. Constructors are private
// with the base template as friend, so instances come from T::new_instance, which the lookup
// functions at the end reach through the table.
class MavlinkStreamHeartbeat : public MavlinkStreamOf<MavlinkStreamHeartbeat>
{
public:
	static constexpr const char *NAME = "HEARTBEAT";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_HEARTBEAT;
	bool const_rate() override { return true; }
	unsigned get_size() override { return MAVLINK_MSG_ID_HEARTBEAT_LEN + FRAME_OVERHEAD; }

private:
	friend class MavlinkStreamOf<MavlinkStreamHeartbeat>;
	explicit MavlinkStreamHeartbeat(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		// A heartbeat that would not fit is put off as a whole: nothing is read or sent, and false
		// reports that to the caller.
		if (_mavlink->get_free_tx_buf() < get_size()) {
			return false;
		}

		// The structs start zeroed because a topic may not have been published yet;
		// heartbeat_content() then works on zeros instead of stale stack contents. copy() is used
		// rather than update(), so a heartbeat goes out even when none of the three topics has
		// changed.
		vehicle_status_s status{};
		vehicle_control_mode_s control_mode{};
		actuator_armed_s armed{};
		_status_sub.copy(&status);
		_control_mode_sub.copy(&control_mode);
		_armed_sub.copy(&armed);
		const mavlink_heartbeat_t hb = heartbeat_content(status, control_mode, armed, (uint8_t)_mavlink->mav_type());
		mavlink_msg_heartbeat_send_struct(_mavlink->get_channel(), &hb);
		return true;
	}

	uORB::Subscription _status_sub{ORB_ID(vehicle_status)};
	uORB::Subscription _control_mode_sub{ORB_ID(vehicle_control_mode)};
	uORB::Subscription _armed_sub{ORB_ID(actuator_armed)};
};

// Drains the mavlink_log queue to the ground station, one text per call of send(). Long texts are
// split into chunks, old ones are dropped unsent, and gaps in the queue are counted in
// _missed_perf.
class MavlinkStreamStatustext : public MavlinkStreamOf<MavlinkStreamStatustext>
{
public:
	static constexpr const char *NAME = "STATUSTEXT";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_STATUSTEXT;
	unsigned get_size() override
	{
		// Bytes are claimed only while a text is waiting, so a quiet log reports a size of zero.
		return _log_sub.updated() ? MAVLINK_MSG_ID_STATUSTEXT_LEN + FRAME_OVERHEAD : 0;
	}

	// The counter is allocated by its member initializer, one for each stream instance, so it has
	// to be given back here.
	~MavlinkStreamStatustext() override { perf_free(_missed_perf); }

private:
	static constexpr unsigned CHUNK = 50;
	// Five seconds in microseconds, the unit of hrt_abstime.
	static constexpr hrt_abstime MAX_AGE_US = 5000000;

	friend class MavlinkStreamOf<MavlinkStreamStatustext>;
	explicit MavlinkStreamStatustext(Mavlink *mavlink) : MavlinkStreamOf(mavlink)
	{
		// A subscription made after the first texts were queued would read only the
		// newest of them. The node is made now (a file-handle subscription makes it),
		// so every text queued from then on reaches the ground station.
		const int fd = orb_subscribe(ORB_ID(mavlink_log));

		if (fd >= 0) {
			// The lasting subscription is made while the file handle is still open, when the node
			// is known to exist. Only then is the handle closed; if it could not be opened,
			// neither step is done.
			_log_sub.subscribe();
			orb_unsubscribe(fd);
		}
	}

	bool send() override
	{
		// Texts wait in the queue until a ground station listens.
		if (!_mavlink->gcs_heartbeat_valid()) {
			return false;
		}

		// The loop repeats only to get past texts that are too old; the first text that is sent
		// ends it. The buffer test comes before the read, because update() consumes the entry and
		// a text read without room would be lost.
		while (_mavlink->get_free_tx_buf() >= MAVLINK_MSG_ID_STATUSTEXT_LEN + FRAME_OVERHEAD && _log_sub.updated()) {
			const uint32_t before = _log_sub.get_last_generation();
			mavlink_log_s log{};

			if (!_log_sub.update(&log)) {
				break;
			}

			// The generation grows by one for each published entry, so a step from 7 to 8 is
			// normal. A step from 7 to 10 means entries were overwritten before they were read; it
			// adds one to the counter, however many were lost.
			if (_log_sub.get_last_generation() != before + 1) {
				perf_count(_missed_perf);
			}

			// A text that waited longer than MAX_AGE_US, for example while no ground station was
			// listening, is consumed but not sent, and the next one is tried in the same pass.
			if (hrt_elapsed_time(&log.timestamp) > MAX_AGE_US) {
				continue;
			}

			send_text(log);
			return true;   // one entry per pass
		}

		return false;
	}

	// Splits one text into messages that share _id and count up in chunk_seq, by which the
	// receiver joins them again.
	void send_text(const mavlink_log_s &log)
	{
		// strnlen stops at the end of the array, so a text that fills it without a terminator is
		// not read past its end.
		const size_t length = strnlen(log.text, sizeof(log.text));
		uint8_t chunk_seq = 0;

		// A text of 70 characters takes two turns, at offsets 0 and 50, with 50 and 20 characters.
		// The test for offset 0 makes an empty text still go out as one blank chunk.
		for (size_t offset = 0; offset == 0 || offset < length; offset += CHUNK) {
			// Zero-filled on each turn, so a short last chunk is padded with zeros and carries
			// nothing over from the chunk before.
			char chunk[CHUNK] {};
			const size_t n = length - offset < CHUNK ? length - offset : CHUNK;
			memcpy(chunk, log.text + offset, n);
			mavlink_msg_statustext_send(_mavlink->get_channel(), log.severity, chunk, _id, chunk_seq++);
		}

		// Moved on only after the last chunk, since all chunks of a text must carry the same
		// number. It wraps to 0 after 65535.
		_id++;
	}

	uORB::Subscription _log_sub{ORB_ID(mavlink_log)};
	uint16_t _id{0};
	perf_counter_t _missed_perf{perf_alloc(PC_COUNT, "mavlink: STATUSTEXT missed messages")};
};

// Commands of this vehicle for other components, sent once as they are published.
class MavlinkStreamCommandLong : public MavlinkStreamOf<MavlinkStreamCommandLong>
{
public:
	static constexpr const char *NAME = "COMMAND_LONG";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_COMMAND_LONG;
	// Reports no size, whatever waits in the queue; send() checks the free buffer itself before
	// each command.
	unsigned get_size() override { return 0; }

private:
	static constexpr unsigned MAX_PER_PASS = 8;

	friend class MavlinkStreamOf<MavlinkStreamCommandLong>;
	explicit MavlinkStreamCommandLong(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		bool sent = false;

		// At most eight queue entries are taken per pass, and entries that are filtered out below
		// count too. This bounds the time spent here when many commands arrive at once; the rest
		// stay queued for the next pass.
		for (unsigned i = 0; i < MAX_PER_PASS && _mavlink->get_free_tx_buf() > MAVLINK_MSG_ID_COMMAND_LONG_LEN + FRAME_OVERHEAD
		     && _cmd_sub.updated(); i++) {
			const uint32_t before = _cmd_sub.get_last_generation();
			vehicle_command_s cmd{};

			if (!_cmd_sub.update(&cmd)) {
				break;
			}

			// A jump in the generation means commands were overwritten before this stream read
			// them. The loss is only logged; the command just read is still handled.
			if (_cmd_sub.get_last_generation() != before + 1) {
				TAV_ERR("COMMAND_LONG vehicle_command lost, generation %d -> %d", (int)before,
					(int)_cmd_sub.get_last_generation());
			}

			const bool for_self = cmd.target_system == Mavlink::get_system_id()
					      && cmd.target_component == Mavlink::get_component_id();
			const bool from_self = cmd.source_system == cmd.target_system
					       && cmd.source_component == cmd.target_component;

			// Three kinds stay inside the vehicle: commands that came in from outside, which would
			// otherwise be echoed back; those whose number does not fit the 16-bit wire field,
			// where 65537 would be cut to 1; and those this component sent to itself.
			if (cmd.from_external || cmd.command > 65535 || (for_self && from_self)) {
				continue;
			}

			// The message carries its parameters as floats, so param5 and param6 are narrowed. A
			// float keeps about seven significant digits: 47.3977419 goes out as roughly 47.39774.
			mavlink_msg_command_long_send(_mavlink->get_channel(), cmd.target_system, cmd.target_component,
						      (uint16_t)cmd.command, cmd.confirmation, cmd.param1, cmd.param2, cmd.param3,
						      cmd.param4, (float)cmd.param5, (float)cmd.param6, cmd.param7);
			sent = true;
		}

		return sent;
	}

	uORB::Subscription _cmd_sub{ORB_ID(vehicle_command)};
};

// Sends roll, pitch and yaw once for each new attitude sample. The attitude topic alone sets the
// pace; the body rates are whatever was published last.
class MavlinkStreamAttitude : public MavlinkStreamOf<MavlinkStreamAttitude>
{
public:
	static constexpr const char *NAME = "ATTITUDE";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ATTITUDE;
	unsigned get_size() override
	{
		return _att_sub.advertised() ? MAVLINK_MSG_ID_ATTITUDE_LEN + FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamAttitude>;
	explicit MavlinkStreamAttitude(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		vehicle_attitude_s att;

		// Without a new sample nothing is sent. att has no initial value, so it must not be read
		// before this test has passed.
		if (!_att_sub.update(&att)) {
			return false;
		}

		vehicle_angular_velocity_s rates{};
		_rates_sub.copy(&rates);
		const matrix::Eulerf euler = matrix::Quatf(att.q);
		// The timestamp goes from microseconds to milliseconds, 12345678 becoming 12345. Cut to 32
		// bits, it wraps after about 49.7 days.
		mavlink_msg_attitude_send(_mavlink->get_channel(), (uint32_t)(att.timestamp / 1000), euler.phi(), euler.theta(),
					  euler.psi(), rates.xyz[0], rates.xyz[1], rates.xyz[2]);
		return true;
	}

	uORB::Subscription _att_sub{ORB_ID(vehicle_attitude)};
	uORB::Subscription _rates_sub{ORB_ID(vehicle_angular_velocity)};
};

// Sends the same attitude samples as MavlinkStreamAttitude, but as the quaternion itself, without
// the conversion to angles. It has its own subscription, so both streams can send the same sample.
class MavlinkStreamAttitudeQuaternion : public MavlinkStreamOf<MavlinkStreamAttitudeQuaternion>
{
public:
	static constexpr const char *NAME = "ATTITUDE_QUATERNION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_ATTITUDE_QUATERNION;
	unsigned get_size() override
	{
		return _att_sub.advertised() ? MAVLINK_MSG_ID_ATTITUDE_QUATERNION_LEN + FRAME_OVERHEAD : 0;
	}

private:
	friend class MavlinkStreamOf<MavlinkStreamAttitudeQuaternion>;
	explicit MavlinkStreamAttitudeQuaternion(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		vehicle_attitude_s att;

		if (!_att_sub.update(&att)) {
			return false;
		}

		vehicle_angular_velocity_s rates{};
		vehicle_status_s status{};
		_rates_sub.copy(&rates);
		_status_sub.copy(&status);
		// Stays all zero unless the vehicle is a tailsitter flying as fixed-wing, so other
		// vehicles send no display rotation.
		float repr_offset_q[4] {};

		// A tailsitter flying as fixed-wing is shown pitched by 90° from its body frame.
		if (status.is_vtol_tailsitter && status.vehicle_type == vehicle_status_s::VEHICLE_TYPE_FIXED_WING) {
			const matrix::Quatf offset{matrix::Eulerf(0.0f, -1.57079632f, 0.0f)};
			offset.copyTo(repr_offset_q);
		}

		mavlink_msg_attitude_quaternion_send(_mavlink->get_channel(), (uint32_t)(att.timestamp / 1000), att.q[0],
						     att.q[1], att.q[2], att.q[3], rates.xyz[0], rates.xyz[1], rates.xyz[2],
						     repr_offset_q);
		return true;
	}

	uORB::Subscription _att_sub{ORB_ID(vehicle_attitude)};
	uORB::Subscription _rates_sub{ORB_ID(vehicle_angular_velocity)};
	uORB::Subscription _status_sub{ORB_ID(vehicle_status)};
};

// Pings every system; the receiver measures the round trip from the answers.
class MavlinkStreamPing : public MavlinkStreamOf<MavlinkStreamPing>
{
public:
	static constexpr const char *NAME = "PING";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_PING;
	bool const_rate() override { return true; }
	unsigned get_size() override { return MAVLINK_MSG_ID_PING_LEN + FRAME_OVERHEAD; }

private:
	friend class MavlinkStreamOf<MavlinkStreamPing>;
	explicit MavlinkStreamPing(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		// The two zeros address every system and component. The sequence number grows with each
		// ping, so an answer can be matched to its request.
		mavlink_msg_ping_send(_mavlink->get_channel(), hrt_absolute_time(), _sequence++, 0, 0);
		return true;
	}

	uint32_t _sequence{0};
};

// Has no data of its own: the Mavlink instance builds and sends the message, and send() reports
// true without learning the outcome.
class MavlinkStreamAutopilotVersion : public MavlinkStreamOf<MavlinkStreamAutopilotVersion>
{
public:
	static constexpr const char *NAME = "AUTOPILOT_VERSION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_AUTOPILOT_VERSION;
	unsigned get_size() override { return MAVLINK_MSG_ID_AUTOPILOT_VERSION_LEN + FRAME_OVERHEAD; }

private:
	friend class MavlinkStreamOf<MavlinkStreamAutopilotVersion>;
	explicit MavlinkStreamAutopilotVersion(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		_mavlink->send_autopilot_capabilities();
		return true;
	}
};

class MavlinkStreamProtocolVersion : public MavlinkStreamOf<MavlinkStreamProtocolVersion>
{
public:
	static constexpr const char *NAME = "PROTOCOL_VERSION";
	static constexpr uint16_t ID = MAVLINK_MSG_ID_PROTOCOL_VERSION;
	unsigned get_size() override { return MAVLINK_MSG_ID_PROTOCOL_VERSION_LEN + FRAME_OVERHEAD; }

private:
	friend class MavlinkStreamOf<MavlinkStreamProtocolVersion>;
	explicit MavlinkStreamProtocolVersion(Mavlink *mavlink) : MavlinkStreamOf(mavlink) {}

	bool send() override
	{
		_mavlink->send_protocol_version();
		return true;
	}
};

// Makes a table row from a stream class, which must offer new_instance, NAME and ID as static
// members. Taking all three from the same class keeps a name from being paired with another
// stream's factory.
template<class T>
constexpr StreamListItem item()
{
	return {&T::new_instance, T::NAME, T::ID};
}

// A stream can be created by name only if it has a row here. Both lookups below walk the table
// from the top, so on a duplicate name or id the earlier row wins.
const StreamListItem STREAMS_LIST[] = {
	item<MavlinkStreamHeartbeat>(),
	item<MavlinkStreamStatustext>(),
	item<MavlinkStreamCommandLong>(),
	item<MavlinkStreamSysStatus>(),
	item<MavlinkStreamBatteryStatus>(),
	item<MavlinkStreamHighresImu>(),
	item<MavlinkStreamScaledImu>(),
	item<MavlinkStreamScaledImu2>(),
	item<MavlinkStreamScaledImu3>(),
	item<MavlinkStreamScaledPressure>(),
	item<MavlinkStreamActuatorOutputStatus>(),
	item<MavlinkStreamAttitude>(),
	item<MavlinkStreamAttitudeQuaternion>(),
	item<MavlinkStreamVfrHud>(),
	item<MavlinkStreamGpsGlobalOrigin>(),
	item<MavlinkStreamGpsRawInt>(),
	item<MavlinkStreamSystemTime>(),
	item<MavlinkStreamTimeEstimateToTarget>(),
	item<MavlinkStreamTimesync>(),
	item<MavlinkStreamGlobalPositionInt>(),
	item<MavlinkStreamLandingTarget>(),
	item<MavlinkStreamLocalPositionNed>(),
	item<MavlinkStreamMagCalReport>(),
	item<MavlinkStreamEstimatorStatus>(),
	item<MavlinkStreamVibration>(),
	item<MavlinkStreamHomePosition>(),
	item<MavlinkStreamHygrometerSensor>(),
	item<MavlinkStreamServoOutputRaw0>(),
	item<MavlinkStreamServoOutputRaw1>(),
	item<MavlinkStreamHilActuatorControls>(),
	item<MavlinkStreamPositionTargetGlobalInt>(),
	item<MavlinkStreamPositionTargetLocalNed>(),
	item<MavlinkStreamAttitudeTarget>(),
	item<MavlinkStreamRcChannels>(),
	item<MavlinkStreamManualControl>(),
	item<MavlinkStreamTrajectoryRepresentationWaypoints>(),
	item<MavlinkStreamOpticalFlowRad>(),
	item<MavlinkStreamNavControllerOutput>(),
	item<MavlinkStreamCameraTrigger>(),
	item<MavlinkStreamCameraImageCaptured>(),
	item<MavlinkStreamDistanceSensor>(),
	item<MavlinkStreamExtendedSysState>(),
	item<MavlinkStreamAltitude>(),
	item<MavlinkStreamCollision>(),
	item<MavlinkStreamWindCov>(),
	item<MavlinkStreamMountOrientation>(),
	item<MavlinkStreamHilStateQuaternion>(),
	item<MavlinkStreamPing>(),
	item<MavlinkStreamOrbitExecutionStatus>(),
	item<MavlinkStreamObstacleDistance>(),
	item<MavlinkStreamOpenDroneIdBasicId>(),
	item<MavlinkStreamOpenDroneIdLocation>(),
	item<MavlinkStreamOpenDroneIdSystem>(),
	item<MavlinkStreamEscInfo>(),
	item<MavlinkStreamEscStatus>(),
	item<MavlinkStreamAutopilotVersion>(),
	item<MavlinkStreamProtocolVersion>(),
	item<MavlinkStreamFlightInformation>(),
	item<MavlinkStreamGpsStatus>(),
	item<MavlinkStreamStorageInformation>(),
	item<MavlinkStreamComponentInformation>(),
	item<MavlinkStreamComponentMetadata>(),
	item<MavlinkStreamRawRpm>(),
	item<MavlinkStreamEfiStatus>(),
	item<MavlinkStreamGpsRtcmData>(),
};

} // namespace

// Compares names exactly, including case: "ATTITUDE" does not match "ATTITUDE_QUATERNION". The
// null test must come first, because strcmp may not be given a null pointer.
MavlinkStream *create_mavlink_stream(const char *stream_name, Mavlink *mavlink)
{
	if (stream_name == nullptr) {
		return nullptr;
	}

	for (const StreamListItem &s : STREAMS_LIST) {
		if (strcmp(stream_name, s.name) == 0) {
			return s.new_instance(mavlink);
		}
	}

	return nullptr;
}

// Where several streams send the same message id, only the first of them can be found this way;
// create_mavlink_stream() tells them apart by name.
const char *get_stream_name(uint16_t msg_id)
{
	for (const StreamListItem &s : STREAMS_LIST) {
		if (s.id == msg_id) {
			return s.name;
		}
	}

	return nullptr;
}

// Writes the number of rows through count, which must not be null. The rows are constant and live
// as long as the program, so the caller must not free them.
const StreamListItem *streams_list(size_t *count)
{
	*count = sizeof(STREAMS_LIST) / sizeof(STREAMS_LIST[0]);
	return STREAMS_LIST;
}

/*
 * Runs the exchange with an external arm authorizer as a small state machine. check() sends a
 * request when idle and reports the current standing; update() reads acknowledgements, passes
 * matching ones to handleAck() and applies the deadlines. _auth_timeout serves two purposes: the
 * latest time for an answer while waiting, and the end of the approval once authorized.
 */
#include "arm_authorization.hpp"

#include <inttypes.h>
#include <math.h>
#include <systemlib/mavlink_log.h>

using ack_s = vehicle_command_ack_s;

ArmAuthorization::ArmAuthorization(orb_advert_t *mavlink_log_pub, const uint8_t *system_id)
	: _mavlink_log_pub(mavlink_log_pub), _system_id(system_id)
{
	_param_timeout = param_find("COM_ARM_AUTH_TO");
	_param_method = param_find("COM_ARM_AUTH_MET");
	_param_authorizer = param_find("COM_ARM_AUTH_ID");
	updateParams();
}

void ArmAuthorization::updateParams()
{
	float timeout_s = 1.f;

	// Seconds become microseconds, so 0.5 gives 500000. A missing, non-finite or non-positive
	// value leaves the previous timeout in force.
	if (_param_timeout != PARAM_INVALID && param_get(_param_timeout, &timeout_s) == 0 && isfinite(timeout_s)
	    && timeout_s > 0.f) {
		_timeout_us = static_cast<hrt_abstime>(timeout_s * 1e6f);
	}

	int32_t value = 0;

	if (_param_method != PARAM_INVALID && param_get(_param_method, &value) == 0) {
		_method = value == ARM_AUTH_METHOD_TWO_ARM_REQ ? ARM_AUTH_METHOD_TWO_ARM_REQ : ARM_AUTH_METHOD_ARM_REQ;
	}

	if (_param_authorizer != PARAM_INVALID && param_get(_param_authorizer, &value) == 0) {
		_authorizer_id = value;
	}
}

void ArmAuthorization::sendRequest(hrt_abstime now)
{
	vehicle_command_s cmd{};
	cmd.command = VEHICLE_CMD_ARM_AUTHORIZATION_REQUEST;
	cmd.target_system = static_cast<uint8_t>(_authorizer_id);
	cmd.timestamp = now;
	_command_pub.publish(cmd);
	// Request time and deadline are set together with the state: update() uses the first to ignore
	// older acknowledgements and the second to stop waiting.
	_auth_req_time = now;
	_auth_timeout = now + _timeout_us;
	_state = State::Waiting;
}

uint8_t ArmAuthorization::check(hrt_abstime now)
{
	// Answers and expiry are processed first, so an approval already queued counts for this
	// attempt and an expired one does not.
	update(now);

	switch (_state) {
	case State::Authorized: return ack_s::VEHICLE_CMD_RESULT_ACCEPTED;

	case State::Waiting:
	case State::WaitingInProgress: return ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;

	case State::Idle: break;
	}

	// Reached only when idle, which includes the time after a refusal or a missing answer: a new
	// attempt then asks again.
	sendRequest(now);

	if (_method == ARM_AUTH_METHOD_TWO_ARM_REQ) {
		mavlink_log_info(_mavlink_log_pub, "Arm auth: Requesting authorization...");
	}

	return ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED;
}

bool ArmAuthorization::handleAck(const vehicle_command_ack_s &ack)
{
	switch (ack.result) {
	case ack_s::VEHICLE_CMD_RESULT_TEMPORARILY_REJECTED:
		mavlink_log_critical(_mavlink_log_pub, "Arm auth: Temporarily rejected");
		_state = State::Idle;
		return false;

	case ack_s::VEHICLE_CMD_RESULT_IN_PROGRESS:
		// Only the state changes; the deadline set by sendRequest() still applies.
		_state = State::WaitingInProgress;
		return false;

	case ack_s::VEHICLE_CMD_RESULT_ACCEPTED:
		mavlink_log_info(_mavlink_log_pub, "Arm auth: Authorized for the next %" PRId32 " seconds", ack.result_param2);
		_state = State::Authorized;
		// The validity period runs from the acknowledgement's timestamp, not from when it is read.
		// A negative number of seconds is treated as 0, because converting it to the unsigned time
		// type would give an enormous period.
		_auth_timeout = ack.timestamp + static_cast<hrt_abstime>(ack.result_param2 > 0 ? ack.result_param2 : 0) * 1000000u;
		return true;

	default:
		break;
	}

	// Any other result is a refusal, and result_param1 selects the reason shown to the user.
	switch (ack.result_param1) {
	case 1: break;   // no reason given

	case 2:
		mavlink_log_critical(_mavlink_log_pub, "Arm auth: Denied, waypoint %" PRId32 " have a invalid value",
				     ack.result_param2);
		break;

	case 3: mavlink_log_critical(_mavlink_log_pub, "Arm auth: Denied by timeout in authorizer"); break;

	case 4: mavlink_log_critical(_mavlink_log_pub, "Arm auth: Denied because airspace is in use"); break;

	case 5: mavlink_log_critical(_mavlink_log_pub, "Arm auth: Denied because of bad weather"); break;

	default: mavlink_log_critical(_mavlink_log_pub, "Arm auth: Denied"); break;
	}

	_state = State::Idle;
	return false;
}

bool ArmAuthorization::update(hrt_abstime now)
{
	if (_state == State::Authorized && now > _auth_timeout) {
		_state = State::Idle;
	}

	bool approved = false;
	vehicle_command_ack_s ack;

	// The state is tested before each read, so the loop stops at the first decisive answer and
	// leaves later messages in the queue.
	while ((_state == State::Waiting || _state == State::WaitingInProgress) && _command_ack_sub.update(&ack)) {
		if (ack.command == VEHICLE_CMD_ARM_AUTHORIZATION_REQUEST && ack.target_system == *_system_id
		    && ack.timestamp > _auth_req_time) {
			approved = handleAck(ack);
		}
	}

	// Tested after the queue is read, so an answer that is already there wins over the timeout.
	if ((_state == State::Waiting || _state == State::WaitingInProgress) && now > _auth_timeout) {
		mavlink_log_critical(_mavlink_log_pub, "Arm auth: No response");
		_state = State::Idle;
	}

	// With the two-request method an approval is only stored, and the next check() reports it.
	return approved && _method == ARM_AUTH_METHOD_ARM_REQ;
}

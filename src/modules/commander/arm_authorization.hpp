#pragma once
// Asks an external authorizer (another system on the link, COM_ARM_AUTH_ID)
// to approve an arming, and keeps its answer. Nothing here waits: the
// request goes out on an arm attempt and the answer, a vehicle_command_ack,
// is taken in the commander's later cycles.
#include <drivers/drv_hrt.h>
#include <parameters/param.h>
#include <stdint.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/vehicle_command.h>
#include <uORB/topics/vehicle_command_ack.h>

class ArmAuthorization
{
public:
	static constexpr uint32_t VEHICLE_CMD_ARM_AUTHORIZATION_REQUEST = 3001;

	enum class State : uint8_t { Idle = 0, Waiting, WaitingInProgress, Authorized };

	// Methods, by COM_ARM_AUTH_MET.
	enum Method : int32_t {
		// One arm attempt: it is carried out once the approval arrives.
		ARM_AUTH_METHOD_ARM_REQ = 0,
		// The first attempt asks; a later one arms once approved.
		ARM_AUTH_METHOD_TWO_ARM_REQ = 1,
	};

	ArmAuthorization(orb_advert_t *mavlink_log_pub, const uint8_t *system_id);

	void updateParams();

	// On an arm attempt: ACCEPTED while authorized, TEMPORARILY_REJECTED
	// while an answer is awaited (a request goes out when none is), DENIED
	// once the authorizer refused.
	uint8_t check(hrt_abstime now);

	// Every cycle: takes the authorizer's answer, expires an approval, gives
	// up on an answer that did not come. True when an approval arrived for an
	// attempt the one-request method keeps pending.
	bool update(hrt_abstime now);

	State state() const { return _state; }
	bool keepsAttemptPending() const { return _method == ARM_AUTH_METHOD_ARM_REQ; }

private:
	void sendRequest(hrt_abstime now);
	// Takes one acknowledgement; true when it approved.
	bool handleAck(const vehicle_command_ack_s &ack);

	State _state{State::Idle};
	hrt_abstime _auth_req_time{0};
	hrt_abstime _auth_timeout{0};

	orb_advert_t *_mavlink_log_pub;
	const uint8_t *_system_id;

	param_t _param_timeout{PARAM_INVALID};
	param_t _param_method{PARAM_INVALID};
	param_t _param_authorizer{PARAM_INVALID};
	hrt_abstime _timeout_us{1000000};
	int32_t _method{ARM_AUTH_METHOD_ARM_REQ};
	int32_t _authorizer_id{10};

	uORB::Subscription _command_ack_sub{ORB_ID(vehicle_command_ack)};
	uORB::Publication<vehicle_command_s, 8> _command_pub{ORB_ID(vehicle_command)};
};

// The parameter protocol of one link: the whole list on request (after a hash entry with
// which a ground station holding a cached copy can stop it early), single reads by index
// or by name, writes answered with the new value, the RC-to-parameter mapping, and the
// re-sending of parameters that were changed on board by someone else.
//
// Everything runs in the link's receive thread: handle_message() for every message once
// the boot is complete, send() at most every 10 ms.
#pragma once

#include "mavlink_bridge.h"

#include <drivers/drv_hrt.h>
#include <parameters/param.h>
#include <uORB/Publication.hpp>
#include <uORB/Subscription.hpp>
#include <uORB/topics/parameter_update.h>
#include <uORB/topics/rc_parameter_map.h>

#include <stddef.h>
#include <stdint.h>

class Mavlink;

class MavlinkParametersManager
{
public:
	explicit MavlinkParametersManager(Mavlink *mavlink);

	void handle_message(const mavlink_message_t *msg);

	// The periodic sender: list entries, else re-sends of changes made elsewhere.
	void send();

	// The entry of the list that carries the hash instead of a value.
	static constexpr const char *HASH_CHECK_NAME = "_HASH_CHECK";

	// The wire's 16 name characters (not terminated when 16 long) as a C string.
	static constexpr size_t NAME_LEN = MAVLINK_MSG_PARAM_VALUE_FIELD_PARAM_ID_LEN;
	static void copy_name(char (&out)[NAME_LEN + 1], const char *wire);

private:
	enum class SendResult : uint8_t { Sent = 0, NoSpace = 1, Unreadable = 2 };

	void handle_param_request_list(const mavlink_message_t *msg);
	void handle_param_set(const mavlink_message_t *msg);
	void handle_param_request_read(const mavlink_message_t *msg);
	void handle_param_map_rc(const mavlink_message_t *msg);
	bool addressed_to_us(uint8_t target_system, uint8_t target_component) const;

	// One step: a list entry, else a changed parameter. True when something was sent.
	bool send_params();
	bool send_one();
	bool send_untransmitted();
	SendResult send_param(param_t param);
	void send_hash();
	// Room for one whole PARAM_VALUE frame on the port, and the radio not nearly full.
	bool room_for_param_value() const;

	static constexpr int HASH_MARKER = 0x7FFF;

	Mavlink *const _mavlink;
	const param_t _param_hash_check_enabled;   // MAV_HASH_CHK_EN
	orb_advert_t _mavlink_log_pub{nullptr};
	int _send_all_index{-1};   // next list index; -1: no list transfer; HASH_MARKER: hash first
	bool _first_send{false};

	uORB::Publication<rc_parameter_map_s> _rc_param_map_pub{ORB_ID(rc_parameter_map)};
	rc_parameter_map_s _rc_param_map{};

	// Every change is taken at the next pass: the re-send finds the parameters by their
	// unsaved flag, which the autosave clears soon after the change.
	uORB::Subscription _parameter_update_sub{ORB_ID(parameter_update)};
	hrt_abstime _param_update_time{0};   // the change being re-sent; 0: none
	int _param_update_index{0};          // scan position of that re-send
};

#pragma once
// What the commander's main loop asks of the collaborators that are built
// apart from it: command handling, failsafe selection, the home position
// and the status feedback. The commander installs its own where they exist
// (Failsafe, HomePosition, feedback::BoardFeedback); each can be replaced
// or removed, and without one the loop does only what it can do itself,
// and says so where a peer expects an answer.
#include <drivers/drv_hrt.h>
#include <stdint.h>
#include <uORB/topics/action_request.h>
#include <uORB/topics/failsafe_flags.h>
#include <uORB/topics/vehicle_command.h>

class Commander;

// Carries out vehicle_command and action_request records for the commander.
// Called on the commander's own task, so it may call Commander::arm and
// Commander::disarm.
class CommandHandler
{
public:
	virtual ~CommandHandler() = default;

	// True when the command changed the vehicle's state.
	virtual bool handleCommand(Commander &commander, const vehicle_command_s &command) = 0;
	virtual bool handleAction(Commander &commander, const action_request_s &action) = 0;
};

// Chooses the failsafe action each cycle from the failsafe flags.
class FailsafeSelection
{
public:
	// Actions in order of severity.
	enum class Action : uint8_t {
		None = 0, Warn, FallbackPosCtrl, FallbackAltCtrl, FallbackStab, Hold, RTL, Land, Descend, Disarm, Terminate,
	};

	struct State {
		bool armed;
		bool vtol_in_transition_mode;
		bool mission_finished;
		uint8_t user_intended_mode;
		uint8_t vehicle_type;
	};

	virtual ~FailsafeSelection() = default;

	// Runs the selection; returns the user-intended mode to apply.
	virtual uint8_t update(hrt_abstime now, const State &state, bool user_intended_mode_updated,
			       bool rc_sticks_takeover_request, const failsafe_flags_s &flags) = 0;

	virtual Action selectedAction() const = 0;
	virtual bool userTakeoverActive() const = 0;

	// The navigation state that carries out the action.
	virtual uint8_t modeFromAction(Action action, uint8_t user_intended_mode) const = 0;
};

// Keeps the vehicle's home position.
class HomeKeeping
{
public:
	virtual ~HomeKeeping() = default;

	// Every cycle: sets home automatically when allowed and re-checks it
	// when check_if_changed (disarmed and landed).
	virtual void update(bool set_automatically, bool check_if_changed) = 0;
	virtual bool setHomePosition(bool force) = 0;
	virtual bool setInAirHomePosition() = 0;
};

// Shows and sounds the vehicle's state: the status LED (led_control colours
// and modes), the board's LED 0 and the buzzer (tune_control tune ids).
class StatusFeedback
{
public:
	// Short messages: a blink of the status LED and, with it, a tune.
	enum class Message : uint8_t { Positive, Neutral, Negative, MissionOk, MissionWarning, MissionFailure, Failsafe };
	enum class Blink : uint8_t { None, Running, JustEnded };

	virtual ~StatusFeedback() = default;

	// Plays a tune unless it is the one playing.
	virtual void setTune(uint8_t tune_id) = 0;
	// Plays a tune at once, over whatever plays.
	virtual void setTuneOverride(uint8_t tune_id) = 0;
	virtual void message(Message message) = 0;
	// Whether a message still blinks; JustEnded is reported once.
	virtual Blink blinkState() = 0;
	virtual void setStatusLed(uint8_t color, uint8_t mode) = 0;
	virtual void setBoardLed(bool on) = 0;
};

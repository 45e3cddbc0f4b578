#pragma once
// The commander's own command handling: the vehicle_command records
// addressed to it (arming, modes, home, termination, storage, reboot,
// actuator test and the rest), each answered with a vehicle_command_ack,
// and the pilot's action_request records from the RC path.
#include "commander_interfaces.hpp"

#include <uORB/topics/vehicle_command_ack.h>

class CommanderCommands : public CommandHandler
{
public:
	// param2 of an arm or disarm command that skips the checks and the
	// landed test.
	static constexpr int32_t FORCE_MAGIC = 21196;
	// param3 of an arm command from the vehicle itself that resumes a flight
	// after an in-air restart.
	static constexpr int32_t IN_AIR_RESTORE_MAGIC = 21197;

	bool handleCommand(Commander &commander, const vehicle_command_s &cmd) override;
	bool handleAction(Commander &commander, const action_request_s &action) override;

	// The result of an actuator test command, its record published when accepted.
	static uint8_t handleCommandActuatorTest(Commander &commander, const vehicle_command_s &cmd);

	// Publishes the answer; refusals also sound the negative tune.
	static void answerCommand(Commander &commander, const vehicle_command_s &cmd, uint8_t result);

private:
	// Each returns the result, or NO_ANSWER when another module answers.
	static constexpr int NO_ANSWER = -1;
	static int changeMode(Commander &c, uint8_t nav_state, const char *success_text = nullptr,
			      uint32_t success_event = 0);
	static int setMode(Commander &c, const vehicle_command_s &cmd);
	static int setHome(Commander &c, const vehicle_command_s &cmd);
	static int flightTermination(Commander &c, const vehicle_command_s &cmd);
	static int calibration(Commander &c, const vehicle_command_s &cmd);
	static int storage(Commander &c, const vehicle_command_s &cmd);
	static int rebootShutdown(Commander &c, const vehicle_command_s &cmd);
	static int missionStart(Commander &c, const vehicle_command_s &cmd);
	static int armDisarm(Commander &c, const vehicle_command_s &cmd);
	static int magCalibrationYaw(Commander &c, const vehicle_command_s &cmd);
	static bool otherModulesCommand(uint32_t command);
	static bool workerBlocked(const Commander &c);
};

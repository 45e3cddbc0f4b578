#pragma once

// Stands in for an external obstacle avoidance: this system has none. The
// automatic task calls it when COM_OBS_AVOID asks for avoidance; it changes
// nothing and says so once.

class ObstacleAvoidance
{
public:
	void call();

private:
	bool _reported{false};
};

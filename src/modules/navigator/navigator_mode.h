#pragma once

// The base of every navigation mode: the navigator runs each mode every
// cycle and tells it whether it is the active one, so that an inactive mode
// can keep its state current while another one flies.

class Navigator;

class NavigatorMode
{
public:
	explicit NavigatorMode(Navigator *navigator) : _navigator(navigator) {}
	virtual ~NavigatorMode() = default;

	NavigatorMode(const NavigatorMode &) = delete;
	NavigatorMode &operator=(const NavigatorMode &) = delete;

	// Sets the mode's defaults once, after the navigator has built every mode.
	virtual void initialize() = 0;

	// One cycle: activation, active, inactivation or inactive, by whether
	// the mode is active now and was active in the cycle before.
	void run(bool active);

	bool isActive() const { return _active; }

protected:
	// Runs every cycle while another mode (or none) is active.
	virtual void on_inactive() {}

	// Runs in the first cycle in which the mode is active; the default
	// invalidates the current setpoint.
	virtual void on_activation();

	// Runs in the first cycle after the mode was active.
	virtual void on_inactivation() {}

	// Runs every further cycle while the mode is active.
	virtual void on_active() {}

	Navigator *_navigator{nullptr};

private:
	bool _active{false};
};

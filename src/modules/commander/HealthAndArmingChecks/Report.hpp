#pragma once
// The shared result of one run of the health and arming checks: per health
// component whether it is present, in error or in warning; per navigation
// state whether arming and running are allowed; and a buffer of the events
// that explain each failure. Two result sets alternate so that each run can
// be compared with the previous one; reports go out when results change, at
// most every 2 s unless forced.
#include "commander_enums.hpp"
#include "mode_util.hpp"

#include <drivers/drv_hrt.h>
#include <stdint.h>
#include <string.h>
#include <tav_platform_common/events.h>
#include <uORB/uORB.h>
#include <uORB/topics/failsafe_flags.h>
#include <uORB/topics/health_report.h>

using events::tav::enums::health_component_t;

// The bit number of a health component.
struct HealthComponentIndex {
	uint8_t index;
};

class Report
{
public:
	// At most this many buffered events are sent per report.
	static constexpr int max_num_events = 14;
	static constexpr size_t event_buffer_size = 168;
	static constexpr uint32_t arming_summary_event_id = 27825120;
	static constexpr uint32_t health_summary_event_id = 18691879;

	struct HealthResults {
		uint32_t is_present;
		uint32_t error;
		uint32_t warning;
	};

	struct ArmingCheckResults {
		uint32_t error;
		uint32_t warning;
		NavModes can_arm;
		NavModes can_run;
		bool valid;
	};

	struct Results {
		HealthResults health;
		ArmingCheckResults arming_checks;
		int num_events;
		uint32_t event_id_hash;
	};

	explicit Report(failsafe_flags_s &failsafe_flags, hrt_abstime min_reporting_interval = 2000000)
		: _min_reporting_interval(min_reporting_interval), _failsafe_flags(failsafe_flags) {}

	static HealthComponentIndex componentIndex(health_component_t component)
	{
		const uint32_t bits = static_cast<uint32_t>(component);
		uint8_t index = 0;

		while (index < 31 && (bits & (1u << index)) == 0) {
			index++;
		}

		return HealthComponentIndex{index};
	}

	static constexpr NavModes getModeGroup(uint8_t nav_state) { return mode_util::getModeGroup(nav_state); }

	void setIsPresent(health_component_t component) { current().health.is_present |= static_cast<uint32_t>(component); }

	void healthFailure(NavModes required_modes, health_component_t component, events::LogLevel log_level)
	{
		addFailure(current().health.error, current().health.warning, required_modes, component, log_level);
	}

	void armingCheckFailure(NavModes required_modes, health_component_t component, events::LogLevel log_level)
	{
		addFailure(current().arming_checks.error, current().arming_checks.warning, required_modes, component, log_level);
	}

	// The failure, and an event that explains it. The event's arguments are
	// the modes (all when none are given), the component's bit number and
	// then args.
	template<typename... Args>
	void healthFailure(NavModes required_modes, health_component_t component, uint32_t event_id,
			   const events::LogLevels &log_levels, const char *message, Args... args)
	{
		healthFailure(required_modes, component, log_levels.external);
		addEvent(event_id, log_levels, message, reportedModes(required_modes), componentIndex(component).index, args...);
	}

	template<typename... Args>
	void armingCheckFailure(NavModes required_modes, health_component_t component, uint32_t event_id,
				const events::LogLevels &log_levels, const char *message, Args... args)
	{
		armingCheckFailure(required_modes, component, log_levels.external);
		addEvent(event_id, log_levels, message, reportedModes(required_modes), componentIndex(component).index, args...);
	}

	// Appends an event without touching any set; the modes are its first argument.
	template<typename... Args>
	void addEvent(uint32_t event_id, const events::LogLevels &log_levels, const char *message, NavModes modes,
		      Args... args)
	{
		(void)message;   // the text belongs to the event's description, not to the record
		addEvent(event_id, log_levels, static_cast<uint32_t>(modes), args...);
	}

	void clearArmingBits(NavModes modes) { current().arming_checks.can_arm = current().arming_checks.can_arm & ~modes; }
	void clearCanRunBits(NavModes modes) { current().arming_checks.can_run = current().arming_checks.can_run & ~modes; }

	bool canArm(uint8_t nav_state) const { return allows(current().arming_checks.can_arm, nav_state); }
	bool canRun(uint8_t nav_state) const { return allows(current().arming_checks.can_run, nav_state); }

	failsafe_flags_s &failsafeFlags() { return _failsafe_flags; }

	// Non-null only in the pass whose checks also send text messages.
	orb_advert_t *mavlink_log_pub() { return _mavlink_log_pub; }
	void setMavlinkLogPub(orb_advert_t *pub) { _mavlink_log_pub = pub; }

	// Starts a run on the other result set.
	void reset();
	// Writes the mode requirement masks for the vehicle type.
	void prepare(uint8_t vehicle_type);
	// Ends a run; true when the results differ from those of the run before.
	bool finalize();
	// Sends the results and the buffered events when due (or forced); true when sent.
	bool report(bool is_armed, bool force);

	const Results &results() const { return current(); }
	bool resultsChanged() const { return _results_changed; }
	bool bufferOverflowed() const { return _buffer_overflowed; }

	// Fills the mode and component sets of a health report from the current results.
	void fillHealthReport(health_report_s &report) const;

private:
	static NavModes reportedModes(NavModes modes) { return modes == NavModes::None ? NavModes::All : modes; }

	bool allows(NavModes modes, uint8_t nav_state) const
	{
		return current().arming_checks.valid && (modes & getModeGroup(nav_state)) != NavModes::None;
	}

	void addFailure(uint32_t &error, uint32_t &warning, NavModes required_modes, health_component_t component,
			events::LogLevel log_level);

	template<typename... Args>
	void addEvent(uint32_t event_id, const events::LogLevels &log_levels, uint32_t modes, Args... args)
	{
		constexpr size_t header = 6;
		constexpr size_t size = sizeof(modes) + events::detail::argumentsSize<Args...>();
		static_assert(size <= sizeof(event_s::arguments), "too many event arguments");

		if (_next_buffer_idx + header + size > event_buffer_size) {
			_buffer_overflowed = true;
			return;
		}

		size_t pos = _next_buffer_idx;
		events::detail::pack(_event_buffer, pos, static_cast<uint8_t>(size));
		events::detail::pack(_event_buffer, pos, event_id);
		events::detail::pack(_event_buffer, pos, log_levels.packed());
		events::detail::pack(_event_buffer, pos, modes);
		(events::detail::pack(_event_buffer, pos, args), ...);
		_next_buffer_idx = pos;

		Results &r = current();
		r.num_events++;
		r.event_id_hash ^= event_id ^ modes;
	}

	Results &current() { return _results[_current_result]; }
	const Results &current() const { return _results[_current_result]; }
	void sendEvents() const;

	const hrt_abstime _min_reporting_interval;

	uint8_t _event_buffer[event_buffer_size] {};
	size_t _next_buffer_idx{0};
	bool _buffer_overflowed{false};
	bool _already_reported{false};
	bool _had_unreported_difference{false};
	bool _results_changed{false};
	hrt_abstime _last_report{0};

	Results _results[2] {};
	int _current_result{0};

	failsafe_flags_s &_failsafe_flags;
	orb_advert_t *_mavlink_log_pub{nullptr};
};

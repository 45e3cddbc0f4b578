// The OS room's control verbs:
//   time                      emulated time in µs
//   time advance <us>         simulated clock: run for <us>, answer the time reached
//   time run-until <us>       simulated clock: run until <us>
//   tasks                     one pid/name/priority/state/stack/used record per task

#include <emulation/clock.h>
#include <emulation/control.h>
#include <emulation/os/stacks.h>
#include <emulation/os/tcb.h>

#include <cstdio>
#include <nuttx/sched.h>
#include <string>
#include <vector>

namespace emu
{
namespace
{
using control::err;
using control::ok;
using control::parse_u64;

std::string time_request(const std::vector<std::string> &w)
{
	uint64_t t = 0;

	if (w.size() == 1) {
		return ok(std::to_string(now_us()));
	}

	if (w.size() == 3 && parse_u64(w[2], &t) && (w[1] == "advance" || w[1] == "run-until")) {
		if (!clock_simulated()) {
			return err("the clock is real");
		}

		return ok(std::to_string(w[1] == "advance" ? clock_advance(t) : clock_run_until(t)));
	}

	return err("usage: time [advance <us> | run-until <us>]");
}

const char *state_name(int s)
{
	static const char *const names[] = {"INVALID", "PENDING", "READY", "RUNNING", "INACTIVE", "w:sem", "w:sig"};
	return s >= 0 && s <= 6 ? names[s] : "INVALID";
}

std::string tasks()
{
	std::string out;
	nxsched_foreach([](tcb_s * t, void *arg) {
		std::string name = t->name;

		for (char &c : name) {
			c = c == ' ' ? '_' : c;
		}

		char buf[96];
		snprintf(buf, sizeof(buf), "%d/%s/%d/%s/%zu/%zu", (int)t->pid, name.c_str(), (int)t->sched_priority,
			 state_name(tasks::state_of(t)), t->adj_stack_size, up_check_tcbstack(t) / stacks::factor());
		std::string *o = (std::string *)arg;
		*o += (o->empty() ? "" : " ") + std::string(buf);
	}, &out);
	return out;
}

std::string tasks_request(const std::vector<std::string> &w)
{
	return w.size() == 1 ? ok(tasks()) : err("usage: tasks");
}

const control::Verb time_verb("time", time_request);
const control::Verb tasks_verb("tasks", tasks_request);
} // namespace
} // namespace emu

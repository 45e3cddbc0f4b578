// The vehicle verb of the control interface. See emulation/sim/vehicle.h.

#include <emulation/sim/vehicle.h>

#include <emulation/control.h>

#include <vector>

namespace emu
{
namespace sim
{
namespace
{

// Turns the words of a "vehicle" control request into calls on the simulated vehicle and answers
// with a line starting "ok" or "err". vehicle_request matches the word count before parse_floats
// indexes the words, since parse_floats does not check the length itself. A request that fits no
// form, or holds a bad number, falls through to the usage line.
bool parse_floats(const std::vector<std::string> &w, size_t first, size_t n, float *out)
{
	for (size_t i = 0; i < n; i++) {
		if (!vehicle_parse_float(w[first + i], &out[i])) {
			return false;
		}
	}

	return true;
}

std::string vehicle_request(const std::vector<std::string> &w)
{
	// Room for the longest form, push with force, seconds and moment (3 + 1 + 3). The zeros stand
	// in for a moment that is not given.
	float v[7] = {};

	if (w.size() >= 2 && !vehicle_truth().present) {
		return "err no vehicle";
	}

	if (w.size() == 2 && w[1] == "state") {
		return "ok " + vehicle_truth_text();
	}

	if (w.size() == 5 && w[1] == "wind" && parse_floats(w, 2, 3, v)) {
		vehicle_set_wind(Vector3f{v[0], v[1], v[2]});
		return "ok";
	}

	// Without a fourth word the correlation time is 1; a given one must be above zero.
	if ((w.size() == 3 || w.size() == 4) && w[1] == "gusts" && parse_floats(w, 2, w.size() - 2, v)
	    && v[0] >= 0.f && (w.size() == 3 || v[1] > 0.f)) {
		vehicle_set_gusts(v[0], w.size() == 4 ? v[1] : 1.f);
		return "ok";
	}

	if ((w.size() == 6 || w.size() == 9) && w[1] == "push" && parse_floats(w, 2, w.size() - 2, v) && v[3] >= 0.f) {
		vehicle_push(Vector3f{v[0], v[1], v[2]}, v[3], Vector3f{v[4], v[5], v[6]});
		return "ok";
	}

	return "err usage: vehicle state | wind <n> <e> <d> | gusts <sigma> [<tau>] | push <n> <e> <d> <seconds> [<x> <y> <z>]";
}

} // namespace

void vehicle_register()
{
	control::add_handler("vehicle", vehicle_request);
}

} // namespace sim
} // namespace emu

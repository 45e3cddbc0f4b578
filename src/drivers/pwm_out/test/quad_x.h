#pragma once

// The quad X of the main-road test and the latency bench: rotor 0 front
// right, 1 rear right, 2 rear left, 3 front left, alternating spin, on
// outputs 1-4 as motors 1-4. True when every parameter was set.

#include <parameters/param.h>

#include <string>

inline bool set_quad_x_params()
{
	const float px[4] = {0.1414f, -0.1414f, -0.1414f, 0.1414f};
	const float py[4] = {0.1414f, 0.1414f, -0.1414f, -0.1414f};
	auto set_int = [](const std::string & name, int32_t v) { return param_set(param_find(name.c_str()), &v) == 0; };
	auto set_float = [](const std::string & name, float v) { return param_set(param_find(name.c_str()), &v) == 0; };
	bool ok = set_int("CA_AIRFRAME", 0) && set_int("CA_ROTOR_COUNT", 4);

	for (int i = 0; i < 4; i++) {
		const std::string r = "CA_ROTOR" + std::to_string(i);
		ok = ok && set_float(r + "_PX", px[i]) && set_float(r + "_PY", py[i])
		     && set_float(r + "_KM", (i % 2 == 0) ? 0.05f : -0.05f)
		     && set_int("PWM_MAIN_FUNC" + std::to_string(i + 1), 101 + i);
	}

	return ok;
}

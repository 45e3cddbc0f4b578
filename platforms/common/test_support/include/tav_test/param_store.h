#pragma once

// The firmware's parameter store as new, for tests that share one store
// between their cases: no changed values, nothing unsaved, no custom
// defaults. (A program using it links the parameters library.)

#include <parameters/param.h>
#include <parameters/param_internal.h>

namespace tav_test
{

inline void clean_parameter_store()
{
	param_reset_all_internal(false);
	param_clear_all_unsaved();

	for (unsigned p = 0; p < param_count(); p++) {
		int32_t system_default = 0;
		param_get_system_default_value(static_cast<param_t>(p), &system_default);
		param_set_default_value(static_cast<param_t>(p), &system_default);
	}
}

} // namespace tav_test

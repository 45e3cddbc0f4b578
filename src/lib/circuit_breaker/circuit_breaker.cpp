/*
 * Looks a parameter up by name, checks its type before reading it and answers false whenever a
 * step fails.
 */
#include "circuit_breaker.h"

#include <parameters/param.h>

bool circuit_breaker_enabled(const char *breaker, int32_t magic)
{
	const param_t param = param_find(breaker);

	if (param == PARAM_INVALID || param_type(param) != PARAM_TYPE_INT32) {
		return false;
	}

	int32_t value = 0;
	return param_get(param, &value) == 0 && value == magic;
}

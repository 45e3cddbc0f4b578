// Option values of module commands, given as numbers or as "p:<parameter>".

#include "param.h"

#include <tav_platform_common/log.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

int tav_get_parameter_value(const char *option, int &value)
{
	value = 0;

	if (option == nullptr) {
		return -EINVAL;
	}

	if (strncmp(option, "p:", 2) == 0) {
		const char *name = option + 2;
		const param_t param = param_find(name);

		if (param == PARAM_INVALID) {
			tav_log_modulename(TAV_LOG_LEVEL_ERROR, "cli", "param name '%s' not found", name);
			return -ENXIO;
		}

		if (param_type(param) != PARAM_TYPE_INT32) {
			return -EINVAL;
		}

		int32_t v = 0;
		const int ret = param_get(param, &v);
		value = static_cast<int>(v);
		return ret;
	}

	// A whole number in any base prefix; nothing may follow it.
	char *end = nullptr;
	errno = 0;
	const long number = strtol(option, &end, 0);

	if (end == option) {
		return -EINVAL;
	}

	if (errno == ERANGE || number < INT_MIN || number > INT_MAX) {
		return -ERANGE;
	}

	value = static_cast<int>(number);
	return (*end == '\0') ? 0 : -EINVAL;
}

// Parameters of control blocks: the name from the block's position, the lookup
// and the typed reads.
#include "BlockParam.hpp"

#include <tav_platform_common/log.h>

#include <stdio.h>

namespace control
{

BlockParamBase::BlockParamBase(Block *parent, const char *name, bool parent_prefix)
{
	char fullname[blockNameLengthMax];

	if (parent == nullptr) {
		snprintf(fullname, sizeof(fullname), "%s", name);

	} else {
		char parent_name[blockNameLengthMax];
		parent->getName(parent_name, sizeof(parent_name));

		if (name[0] == '\0') {
			snprintf(fullname, sizeof(fullname), "%s", parent_name);

		} else if (parent_prefix) {
			const int length = snprintf(fullname, sizeof(fullname), "%s_%s", parent_name, name);

			if (length >= static_cast<int>(sizeof(fullname))) {
				TAV_ERR("param too long: %s", name);
			}

		} else {
			snprintf(fullname, sizeof(fullname), "%s", name);
		}

		parent->getParams().add(this);
	}

	_handle = param_find(fullname);

	if (_handle == PARAM_INVALID) {
		TAV_ERR("error finding param: %s", fullname);
	}
}

namespace detail
{

bool read_param(param_t handle, float &value)
{
	return param_get(handle, &value) == 0;
}

bool read_param(param_t handle, int32_t &value)
{
	return param_get(handle, &value) == 0;
}

bool read_param(param_t handle, bool &value)
{
	int32_t stored = 0;

	if (param_get(handle, &stored) != 0) {
		return false;
	}

	value = (stored != 0);
	return true;
}

} // namespace detail

} // namespace control

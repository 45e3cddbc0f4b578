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
	bool fits = true;

	if (parent != nullptr && name[0] == '\0') {
		fits = parent->getName(fullname, sizeof(fullname));

	} else if (parent != nullptr && parent_prefix) {
		char parent_name[blockNameLengthMax];
		fits = parent->getName(parent_name, sizeof(parent_name))
		       && snprintf(fullname, sizeof(fullname), "%s_%s", parent_name, name) < static_cast<int>(sizeof(fullname));

	} else {
		fits = snprintf(fullname, sizeof(fullname), "%s", name) < static_cast<int>(sizeof(fullname));
	}

	if (parent != nullptr) {
		parent->getParams().add(this);
	}

	// A cut name could name another parameter: it is not looked up.
	if (!fits) {
		TAV_ERR("param too long: %s", name[0] != '\0' ? name : fullname);
		return;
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

// The accessors built with the firmware's options (no exceptions, no RTTI,
// -Wdouble-promotion), which the unit tests relax.

#include <parameters/module_params.h>

namespace
{

class FirmwareOwner : public ModuleParams
{
public:
	explicit FirmwareOwner(ModuleParams *parent) : ModuleParams(parent) {}

	float use()
	{
		_param_mpc_xy_p.commit_no_notification(_param_mpc_xy_p.get() * 2.f);
		_param_sys_autostart.set(_param_sys_autostart.get() + 1);
		_param_sys_autostart.commit();
		_param_mpc_use_hte.reset();
		return _param_mpc_use_hte.get() ? _param_mpc_xy_p.get() : 0.f;
	}

private:
	DEFINE_PARAMETERS(
		(ParamFloat<tav::params::MPC_XY_P>) _param_mpc_xy_p,
		(ParamInt<tav::params::SYS_AUTOSTART>) _param_sys_autostart,
		(ParamBool<tav::params::MPC_USE_HTE>) _param_mpc_use_hte
	)
};

} // namespace

float module_params_firmware_check(ModuleParams *parent)
{
	FirmwareOwner owner(parent);
	owner.updateParams();
	return owner.use();
}

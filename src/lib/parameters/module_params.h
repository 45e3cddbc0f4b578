#pragma once

/**
 * @file module_params.h
 *
 * Cached parameter accessors of modules, and the tree of their owners.
 *
 * An owner derives from ModuleParams and declares one accessor per parameter
 * it uses, together with the refresh of all of them:
 *
 *	class Controller : public ModuleParams
 *	{
 *	public:
 *		explicit Controller(ModuleParams *parent) : ModuleParams(parent) {}
 *	private:
 *		DEFINE_PARAMETERS(
 *			(ParamFloat<tav::params::MPC_XY_P>) _param_mpc_xy_p,
 *			(ParamBool<tav::params::MPC_USE_HTE>) _param_mpc_use_hte
 *		)
 *	};
 *
 * A module is the root of its tree; one updateParams() on the root refreshes
 * every child (in the order they were attached, each child's subtree first),
 * then the root's own accessors. Modules call it at start and whenever
 * parameter_update reports a change. An accessor belongs to one object and is
 * used by the thread that runs it.
 */

#include <float.h>
#include <math.h>
#include <stdint.h>

#include <containers/List.hpp>
#include <parameters/param.h>
#include <parameters/param_table.hpp>

class ModuleParams : public ListNode<ModuleParams *>
{
public:
	/** Attaches the new object at the end of the parent's children (none for a root). */
	explicit ModuleParams(ModuleParams *parent) : _parent(parent)
	{
		if (_parent != nullptr) {
			_parent->_children.add(this);
		}
	}

	ModuleParams(const ModuleParams &) = delete;
	ModuleParams &operator=(const ModuleParams &) = delete;

	/** Detaches the object from its parent; the remaining siblings stay in order. */
	virtual ~ModuleParams()
	{
		if (_parent != nullptr) {
			_parent->_children.remove(this);
		}
	}

	/** Refreshes every child, in order, then this object's own accessors. */
	virtual void updateParams()
	{
		for (ModuleParams *child : _children) {
			child->updateParams();
		}

		updateParamsImpl();
	}

protected:
	/** The refresh of this object's own accessors (DEFINE_PARAMETERS writes it). */
	virtual void updateParamsImpl() {}

private:
	List<ModuleParams *> _children;
	ModuleParams *_parent{nullptr};
};

namespace do_not_explicitly_use_this_namespace
{

/** The cached value of parameter p, of type T (int32_t, float or bool). */
template<typename T, tav::params p>
class Param;

template<tav::params p>
class Param<float, p>
{
public:
	static_assert(tav::param_type_of(p) == PARAM_TYPE_FLOAT, "ParamFloat needs a float parameter");

	/** Marks the parameter used and caches its value. */
	Param()
	{
		param_set_used(handle());
		update();
	}

	float get() const { return _val; }
	const float &reference() const { return _val; }
	param_t handle() const { return static_cast<param_t>(p); }

	/** Re-reads the current value; true on success. */
	bool update() { return param_get_cplusplus(handle(), &_val) == 0; }

	/** Changes the cached value only. */
	void set(float val) { _val = val; }

	/** Writes the cached value to the store, notifying every module. */
	bool commit() const { return param_set(handle(), &_val) == 0; }

	/** Writes the cached value without notification. */
	bool commit_no_notification() const { return param_set_no_notification(handle(), &_val) == 0; }

	/**
	 * Caches and writes val without notification, only if it differs from the
	 * cached value by more than FLT_EPSILON; true if it was written.
	 */
	bool commit_no_notification(float val)
	{
		if (fabsf(val - _val) > FLT_EPSILON) {
			set(val);
			commit_no_notification();
			return true;
		}

		return false;
	}

	/** Drops the stored change (without notification) and re-reads the value. */
	void reset()
	{
		param_reset_no_notification(handle());
		update();
	}

private:
	float _val{0.f};
};

template<tav::params p>
class Param<int32_t, p>
{
public:
	static_assert(tav::param_type_of(p) == PARAM_TYPE_INT32, "ParamInt needs an integer parameter");

	Param()
	{
		param_set_used(handle());
		update();
	}

	int32_t get() const { return _val; }
	const int32_t &reference() const { return _val; }
	param_t handle() const { return static_cast<param_t>(p); }

	bool update() { return param_get_cplusplus(handle(), &_val) == 0; }

	void set(int32_t val) { _val = val; }

	bool commit() const { return param_set(handle(), &_val) == 0; }
	bool commit_no_notification() const { return param_set_no_notification(handle(), &_val) == 0; }

	void reset()
	{
		param_reset_no_notification(handle());
		update();
	}

private:
	int32_t _val{0};
};

/** A boolean is an integer parameter: any non-zero value reads true, writes store 1 or 0. */
template<tav::params p>
class Param<bool, p>
{
public:
	static_assert(tav::param_type_of(p) == PARAM_TYPE_INT32, "ParamBool needs an integer parameter");

	Param()
	{
		param_set_used(handle());
		update();
	}

	bool get() const { return _val; }
	const bool &reference() const { return _val; }
	param_t handle() const { return static_cast<param_t>(p); }

	bool update()
	{
		int32_t stored = 0;

		if (param_get_cplusplus(handle(), &stored) != 0) {
			return false;
		}

		_val = (stored != 0);
		return true;
	}

	void set(bool val) { _val = val; }

	bool commit() const
	{
		const int32_t stored = _val ? 1 : 0;
		return param_set(handle(), &stored) == 0;
	}

	bool commit_no_notification() const
	{
		const int32_t stored = _val ? 1 : 0;
		return param_set_no_notification(handle(), &stored) == 0;
	}

	void reset()
	{
		param_reset_no_notification(handle());
		update();
	}

private:
	bool _val{false};
};

} // namespace do_not_explicitly_use_this_namespace

template<tav::params p>
using ParamFloat = do_not_explicitly_use_this_namespace::Param<float, p>;

template<tav::params p>
using ParamInt = do_not_explicitly_use_this_namespace::Param<int32_t, p>;

template<tav::params p>
using ParamBool = do_not_explicitly_use_this_namespace::Param<bool, p>;

// Applies a macro to each of up to 256 arguments.
#define TAV_PARAMS_PARENS ()
#define TAV_PARAMS_EXPAND(...) TAV_PARAMS_EXPAND4(TAV_PARAMS_EXPAND4(TAV_PARAMS_EXPAND4(TAV_PARAMS_EXPAND4(__VA_ARGS__))))
#define TAV_PARAMS_EXPAND4(...) TAV_PARAMS_EXPAND3(TAV_PARAMS_EXPAND3(TAV_PARAMS_EXPAND3(TAV_PARAMS_EXPAND3(__VA_ARGS__))))
#define TAV_PARAMS_EXPAND3(...) TAV_PARAMS_EXPAND2(TAV_PARAMS_EXPAND2(TAV_PARAMS_EXPAND2(TAV_PARAMS_EXPAND2(__VA_ARGS__))))
#define TAV_PARAMS_EXPAND2(...) TAV_PARAMS_EXPAND1(TAV_PARAMS_EXPAND1(TAV_PARAMS_EXPAND1(TAV_PARAMS_EXPAND1(__VA_ARGS__))))
#define TAV_PARAMS_EXPAND1(...) __VA_ARGS__
#define TAV_PARAMS_FOR_EACH(macro, ...) __VA_OPT__(TAV_PARAMS_EXPAND(TAV_PARAMS_FOR_EACH_STEP(macro, __VA_ARGS__)))
#define TAV_PARAMS_FOR_EACH_STEP(macro, first, ...) \
	macro(first) __VA_OPT__(TAV_PARAMS_FOR_EACH_AGAIN TAV_PARAMS_PARENS(macro, __VA_ARGS__))
#define TAV_PARAMS_FOR_EACH_AGAIN() TAV_PARAMS_FOR_EACH_STEP

// "(Type) name" -> "Type name" and -> "name".
#define TAV_PARAMS_STRIP(...) __VA_ARGS__
#define TAV_PARAMS_EAT(...)
#define TAV_PARAMS_DECLARE(entry) TAV_PARAMS_STRIP entry;
#define TAV_PARAMS_UPDATE(entry) TAV_PARAMS_EAT entry.update();

/** Declares the accessors, each as "(ParamFloat<tav::params::NAME>) _member", and their refresh. */
#define DEFINE_PARAMETERS(...) \
	TAV_PARAMS_FOR_EACH(TAV_PARAMS_DECLARE, __VA_ARGS__) \
	void updateParamsImpl() override \
	{ \
		TAV_PARAMS_FOR_EACH(TAV_PARAMS_UPDATE, __VA_ARGS__) \
	}

/**
 * As DEFINE_PARAMETERS in a class whose base class declares accessors too (in a
 * protected section): the base's are refreshed first.
 */
#define DEFINE_PARAMETERS_CUSTOM_PARENT(parent_class, ...) \
	TAV_PARAMS_FOR_EACH(TAV_PARAMS_DECLARE, __VA_ARGS__) \
	void updateParamsImpl() override \
	{ \
		parent_class::updateParamsImpl(); \
		TAV_PARAMS_FOR_EACH(TAV_PARAMS_UPDATE, __VA_ARGS__) \
	}

#pragma once

/**
 * @file BlockParam.hpp
 *
 * Parameters of control blocks, found in the store by a name built from the
 * block's position in the tree:
 *
 *	name ""              -> the block's full name             (block MPC_VELD_LP: MPC_VELD_LP)
 *	name "XY_P"          -> block's full name + "_" + name    (block MPC: MPC_XY_P)
 *	name, no prefix      -> the name alone
 *	no block             -> the name alone
 *
 * A parameter is found (and marked used) when it is made, reads its value
 * then and at every refresh of its block. A name missing from the store is
 * reported ("error finding param: ...") and the value stays 0; so does a
 * full name longer than 39 characters ("param too long: ..."), which is
 * not looked up at all.
 */

#include "Block.hpp"

#include <parameters/param.h>

#include <stdint.h>

namespace control
{

class BlockParamBase : public ListNode<BlockParamBase *>
{
public:
	/** Finds the parameter; a block, if given, gets it appended to its parameters. */
	BlockParamBase(Block *parent, const char *name, bool parent_prefix = true);
	virtual ~BlockParamBase() = default;

	BlockParamBase(const BlockParamBase &) = delete;
	BlockParamBase &operator=(const BlockParamBase &) = delete;

	/** Reads the current value from the store; true on success. */
	virtual bool update() = 0;

	/** The store's handle, PARAM_INVALID when the name was not found. */
	param_t handle() const { return _handle; }

	/** The parameter's full name, or null when it was not found. */
	const char *getName() const { return param_name(_handle); }

protected:
	param_t _handle{PARAM_INVALID};
};

namespace detail
{
// Reads a store value into the parameter's type; bool from an integer (non-zero is true).
bool read_param(param_t handle, float &value);
bool read_param(param_t handle, int32_t &value);
bool read_param(param_t handle, bool &value);
} // namespace detail

/** A parameter of type T (float, int32_t or bool) cached in the object. */
template<typename T>
class BlockParam : public BlockParamBase
{
public:
	BlockParam(Block *block, const char *name, bool parent_prefix = true) :
		BlockParamBase(block, name, parent_prefix)
	{
		update();
	}

	T get() const { return _val; }

	bool update() override { return detail::read_param(_handle, _val); }

private:
	T _val{};
};

/** A parameter of type T whose value lives in a variable of its owner. */
template<typename T>
class BlockParam<T &> : public BlockParamBase
{
public:
	/** Sets the variable to 0, then reads the parameter into it. */
	BlockParam(Block *block, const char *name, bool parent_prefix, T &extern_val) :
		BlockParamBase(block, name, parent_prefix),
		_val(extern_val)
	{
		_val = T{};
		update();
	}

	T get() const { return _val; }

	bool update() override { return detail::read_param(_handle, _val); }

private:
	T &_val;
};

using BlockParamFloat = BlockParam<float>;
using BlockParamInt = BlockParam<int32_t>;
using BlockParamBool = BlockParam<bool>;

} // namespace control

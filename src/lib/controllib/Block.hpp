#pragma once

/**
 * @file Block.hpp
 *
 * Named control elements in a tree. A block's full name is its ancestors'
 * names and its own joined with "_" (a block with an empty name takes its
 * parent's); a parameter of a block is found by the block's full name plus
 * the parameter's own suffix. One call on the root refreshes every
 * parameter of the tree, another hands the time step to every block.
 *
 *	SuperBlock mpc(nullptr, "MPC");
 *	BlockDerivative veld(&mpc, "VELD");   // its low-pass child "LP" reads MPC_VELD_LP
 *
 * Blocks and their parameters are members of their owner and live as long as
 * it does; a block leaves its parent's list when destroyed. A tree is used by
 * the thread that runs its owner.
 */

#include <containers/List.hpp>

#include <stddef.h>
#include <stdint.h>

namespace control
{

/** Names are built in buffers of this size (39 characters and the terminator). */
static constexpr size_t blockNameLengthMax = 40;

/** A block refreshes at most this many of its parameters and visits at most this many children. */
static constexpr int maxParamsPerBlock = 111;
static constexpr int maxChildrenPerBlock = 101;

class SuperBlock;
class BlockParamBase;

class Block : public ListNode<Block *>
{
public:
	/** A block named `name` (kept as a pointer), appended to the parent's children. */
	Block(SuperBlock *parent, const char *name);
	virtual ~Block();

	Block(const Block &) = delete;
	Block &operator=(const Block &) = delete;

	/** Writes the full name into buf (n bytes), cut to fit; false when it was cut. */
	bool getName(char *buf, size_t n) const;

	/** Refreshes the block's parameters in order, then updateParamsSubclass(). */
	virtual void updateParams();

	virtual void setDt(float dt) { _dt = dt; }
	float getDt() const { return _dt; }

	SuperBlock *getParent() const { return _parent; }

	/** The parameters, in the order they were made; their constructor appends them. */
	List<BlockParamBase *> &getParams() { return _params; }

protected:
	/** Derives what depends on the parameters after they were refreshed. */
	virtual void updateParamsSubclass() {}

	const char *_name;
	SuperBlock *_parent;
	float _dt{0.0f};  // s
	List<BlockParamBase *> _params;
};

class SuperBlock : public Block
{
public:
	SuperBlock(SuperBlock *parent, const char *name) : Block(parent, name) {}
	~SuperBlock() override = default;

	/** Sets the time step of this block and of every child. */
	void setDt(float dt) override;

	/** Refreshes this block's own parameters, then every child's. */
	void updateParams() override;

	/** The children, in the order they were made. */
	List<Block *> &getChildren() { return _children; }

private:
	/** Calls visit(child) for the children in order, at most maxChildrenPerBlock of them. */
	template<typename Visit>
	void forEachChild(Visit visit);

	List<Block *> _children;
};

} // namespace control

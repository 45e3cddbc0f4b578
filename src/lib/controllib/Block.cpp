// The tree of control blocks: names, parameter refresh and time step.
#include "Block.hpp"

#include "BlockParam.hpp"

#include <tav_platform_common/log.h>

#include <stdio.h>

namespace control
{

Block::Block(SuperBlock *parent, const char *name) :
	_name(name),
	_parent(parent)
{
	if (_parent != nullptr) {
		_parent->getChildren().add(this);
	}
}

Block::~Block()
{
	// The parent has to be alive here. Blocks that are members of a class derived from SuperBlock
	// meet this, as members go before the base that holds the list.
	if (_parent != nullptr) {
		_parent->getChildren().remove(this);
	}
}

bool Block::getName(char *buf, size_t n) const
{
	if (n == 0) {
		return false;
	}

	int length = 0;
	bool parent_fits = true;

	if (_parent == nullptr) {
		length = snprintf(buf, n, "%s", _name);

	} else {
		char parent_name[blockNameLengthMax];
		// A cut parent name could still fit into buf and look complete, so its result is kept for
		// the return value.
		parent_fits = _parent->getName(parent_name, sizeof(parent_name));

		if (_name[0] == '\0') {
			length = snprintf(buf, n, "%s", parent_name);

		} else {
			length = snprintf(buf, n, "%s_%s", parent_name, _name);
		}
	}

	// snprintf returns the length it wanted to write, without the terminator: with n = 40, 39 fits
	// and 40 was cut.
	return parent_fits && length >= 0 && static_cast<size_t>(length) < n;
}

void Block::updateParams()
{
	int count = 0;

	for (BlockParamBase *param : _params) {
		// Compares before counting: 111 parameters are refreshed, and a 112th logs the error and
		// ends the loop. updateParamsSubclass() still runs.
		if (count++ == maxParamsPerBlock) {
			char name[blockNameLengthMax];
			getName(name, sizeof(name));
			TAV_ERR("exceeded max params for block: %s", name);
			break;
		}

		param->update();
	}

	updateParamsSubclass();
}

template<typename Visit>
void SuperBlock::forEachChild(Visit visit)
{
	int count = 0;

	for (Block *child : _children) {
		if (count++ == maxChildrenPerBlock) {
			char name[blockNameLengthMax];
			getName(name, sizeof(name));
			TAV_ERR("exceeded max children for block: %s", name);
			break;
		}

		visit(child);
	}
}

void SuperBlock::setDt(float dt)
{
	Block::setDt(dt);
	// The call is virtual, so a child that is a SuperBlock passes the step on to its own children.
	forEachChild([dt](Block * child) { child->setDt(dt); });
}

void SuperBlock::updateParams()
{
	Block::updateParams();
	forEachChild([](Block * child) { child->updateParams(); });
}

} // namespace control

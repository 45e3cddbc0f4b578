#pragma once

// Scoped hold of the interrupt mask: masks on construction, restores the
// previous state when the scope ends.

#include <emulation/irq.h>

namespace emu
{

class MaskGuard
{
public:
	MaskGuard() : _flags(up_irq_save()) {}
	~MaskGuard() { up_irq_restore(_flags); }
	MaskGuard(const MaskGuard &) = delete;
	MaskGuard &operator=(const MaskGuard &) = delete;
private:
	irqstate_t _flags;
};

} // namespace emu

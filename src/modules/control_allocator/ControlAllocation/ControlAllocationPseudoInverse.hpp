#pragma once

// Allocation by the generalized inverse of the effectiveness matrix, with
// the columns normalized so that a unit demand on an axis uses the
// actuators' full authority on it.

#include "ControlAllocation.hpp"

class ControlAllocationPseudoInverse : public ControlAllocation
{
public:
	ControlAllocationPseudoInverse() = default;

	void allocate() override;

	void setEffectivenessMatrix(const matrix::Matrix<float, NUM_AXES, NUM_ACTUATORS> &effectiveness,
				    const ActuatorVector &actuator_trim, const ActuatorVector &linearization_point,
				    int num_actuators, bool update_normalization_scale) override;

	const matrix::Matrix<float, NUM_ACTUATORS, NUM_AXES> &getMix() const { return _mix; }

protected:
	// Recomputes the mix when the matrix changed (at the start of every
	// allocation).
	void updatePseudoInverse();

	matrix::Matrix<float, NUM_ACTUATORS, NUM_AXES> _mix;
	bool _mix_update_needed{false};
	bool _normalization_needs_update{false};

private:
	void updateControlAllocationMatrixScale();
	void normalizeControlAllocationMatrix();
};

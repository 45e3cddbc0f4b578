#pragma once

// Providers of fixed values: the constant minimum and maximum, and the
// parachute, which stays closed (-1) and opens (+1) in failsafe.

#include "FunctionProviderBase.hpp"

class FunctionConstant : public FunctionProviderBase
{
public:
	FunctionConstant(float value, float failsafe) : _value(value), _failsafe(failsafe) {}

	void update() override {}
	float value(OutputFunction func) override { (void)func; return _value; }
	float defaultFailsafeValue(OutputFunction func) const override { (void)func; return _failsafe; }

private:
	const float _value;
	const float _failsafe;
};

class FunctionConstantMin : public FunctionConstant
{
public:
	FunctionConstantMin() : FunctionConstant(-1.f, -1.f) {}
};

class FunctionConstantMax : public FunctionConstant
{
public:
	FunctionConstantMax() : FunctionConstant(1.f, 1.f) {}
};

class FunctionParachute : public FunctionConstant
{
public:
	FunctionParachute() : FunctionConstant(-1.f, 1.f) {}
};

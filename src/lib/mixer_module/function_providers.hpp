#pragma once

// The table of function providers: the first row whose range holds a
// function gives its provider. The row number is also the provider's rank
// when choosing the topic that schedules the driver (lower is preferred).

#include "functions/FunctionProviderBase.hpp"

namespace function_providers
{

static constexpr int NUM_ROWS = 11;

// The row of `func`, -1 when no provider serves it.
int find_row(OutputFunction func);

// A new provider of the row, null when out of memory.
FunctionProviderBase *allocate(int row, const FunctionProviderBase::Context &context);

} // namespace function_providers

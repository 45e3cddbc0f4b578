#include "bus_environment.h"

namespace
{
::testing::Environment *const g_bus = ::testing::AddGlobalTestEnvironment(new bus_test::BusEnvironment());
}

// The early board hook for a build that links no board; a board's own
// definition takes its place. In its own file so that a board providing only
// this hook does not clash with the other defaults.
#include <nuttx/board.h>

extern "C" void stm32_boardinitialize(void)
{
}

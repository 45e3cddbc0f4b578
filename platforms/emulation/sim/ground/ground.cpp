// Keeps the room's library non-empty; the seam is all in its verb.
namespace emu
{
namespace ground
{
int room_marker = 0;
} // namespace ground
} // namespace emu

// Where the board's OS takes over after the C run-time start: early board
// set-up, then the OS's own start.

void stm32_boardinitialize(void);
void os_start(void);

int main(void)
{
	stm32_boardinitialize();
	os_start();
	return 0;
}

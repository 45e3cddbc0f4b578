#pragma once

// The OS's USB serial device commands.

#ifdef __cplusplus
extern "C" {
#endif

int sercon_main(int argc, char *argv[]);
int serdis_main(int argc, char *argv[]);

#ifdef __cplusplus
}
#endif

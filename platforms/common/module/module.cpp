// The lock shared by the verbs of all modules.

#include <tav_platform_common/module.h>

pthread_mutex_t tav_modules_mutex = PTHREAD_MUTEX_INITIALIZER;

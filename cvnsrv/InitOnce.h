// One-time initialisation through the POSIX once mechanism.
#pragma once

#include <pthread.h>

typedef pthread_once_t ONETIMEINIT;
#define ONETIMEINIT_INITIALIZER PTHREAD_ONCE_INIT

// Runs routine once per process; safe for concurrent first calls. 0 on success.
int OneTimeInit(ONETIMEINIT *onceControl, void (*routine)(void));

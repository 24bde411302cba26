/*
 * Passes the routine to pthread_once and returns its result code unchanged.
 */
#include "InitOnce.h"

int OneTimeInit(ONETIMEINIT *onceControl, void (*routine)(void))
{
    return pthread_once(onceControl, routine);
}

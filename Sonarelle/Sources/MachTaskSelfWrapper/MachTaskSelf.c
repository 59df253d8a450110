/*
 * Asks getpid on each call, so a forked child gets its own id.
 */
#include "MachTaskSelf.h"

#include <unistd.h>

unsigned int get_current_task_port(void) { return (unsigned int)getpid(); }

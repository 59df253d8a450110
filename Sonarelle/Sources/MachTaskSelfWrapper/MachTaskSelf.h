/* get_current_task_port returns a handle naming the calling process's own task. Linux has no
 * task ports, so the handle is a placeholder: the process id. */
#ifndef MACH_TASK_SELF_H
#define MACH_TASK_SELF_H

#ifdef __cplusplus
extern "C" {
#endif

unsigned int get_current_task_port(void);

#ifdef __cplusplus
}
#endif

#endif

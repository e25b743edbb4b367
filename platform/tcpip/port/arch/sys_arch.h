/* lwIP's operating-system types on the kit's port (the card's kernel): semaphores, mutexes and
   mailboxes are kernel objects, the one thread is a kernel task. */
#ifndef QUARN_LWIP_SYS_ARCH_H
#define QUARN_LWIP_SYS_ARCH_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xnet_sem { void *handle; } sys_sem_t;
typedef struct xnet_mutex { void *handle; } sys_mutex_t;
typedef struct xnet_mbox { void *impl; } sys_mbox_t;
typedef void *sys_thread_t;
typedef int sys_prot_t;

#define sys_sem_valid(s) ((s) != NULL && (s)->handle != NULL)
#define sys_sem_set_invalid(s) ((s)->handle = NULL)
#define sys_mutex_valid(m) ((m) != NULL && (m)->handle != NULL)
#define sys_mutex_set_invalid(m) ((m)->handle = NULL)
#define sys_mbox_valid(m) ((m) != NULL && (m)->impl != NULL)
#define sys_mbox_set_invalid(m) ((m)->impl = NULL)

/* One semaphore per task for the sockets' calls into the kit's task. */
sys_sem_t *xnet_thread_sem(void);
void xnet_thread_sem_free(void);
#define LWIP_NETCONN_THREAD_SEM_GET() xnet_thread_sem()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() ((void)xnet_thread_sem())
#define LWIP_NETCONN_THREAD_SEM_FREE() xnet_thread_sem_free()

#ifdef __cplusplus
}
#endif

#endif

// Preloaded (LD_PRELOAD) into a fork server by the confined-process tests: the server stops
// itself at its first look at its limit on processor time, which comes right after it hands its
// first piece of work to a worker and before it tells the kit that it started that worker, as a
// debugger or a frozen control group may hold it there. Its workers, forked from it, go on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

static pid_t server;
static int held;

__attribute__((constructor)) static void note_server(void) { server = getpid(); }

int getrlimit(__rlimit_resource_t resource, struct rlimit* limits) {
    static int (*next)(__rlimit_resource_t, struct rlimit*);
    if (next == NULL)
        next = (int (*)(__rlimit_resource_t, struct rlimit*))dlsym(RTLD_NEXT, "getrlimit");
    if (resource == RLIMIT_CPU && getpid() == server && !held) {
        held = 1;
        raise(SIGSTOP);
    }
    return next(resource, limits);
}

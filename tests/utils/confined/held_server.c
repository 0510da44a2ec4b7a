// Preloaded (LD_PRELOAD) into a fork server by the confined-process tests: the server stops
// itself at its first hand-over of work to a worker, as a debugger or a frozen control group may
// hold it there. By default right after the hand-over (as it forks the next spare worker); with
// HELD_SERVER_AT=told, after it told the kit which worker takes the work and before it hands the
// work over (at its first look at its limit on processor time). With HELD_SERVER_ONCE, a path,
// only the server that makes that file holds. Its workers, forked from it, go on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static pid_t server;
static int held, forks, at_told;

__attribute__((constructor)) static void note_server(void) {
    server = getpid();
    const char* at = getenv("HELD_SERVER_AT");
    at_told = at != NULL && strcmp(at, "told") == 0;
}

static void hold(void) {
    if (getpid() != server || held) return;
    held = 1;
    const char* once = getenv("HELD_SERVER_ONCE");
    if (once != NULL) {
        const int made = open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (made < 0) return;
        close(made);
    }
    raise(SIGSTOP);
}

int getrlimit(__rlimit_resource_t resource, struct rlimit* limits) {
    static int (*next)(__rlimit_resource_t, struct rlimit*);
    if (next == NULL)
        next = (int (*)(__rlimit_resource_t, struct rlimit*))dlsym(RTLD_NEXT, "getrlimit");
    if (resource == RLIMIT_CPU && at_told) hold();
    return next(resource, limits);
}

// The first fork is the spare that takes the first work; the second, its successor's.
pid_t fork(void) {
    static pid_t (*next)(void);
    if (next == NULL) next = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
    if (getpid() == server && ++forks == 2 && !at_told) hold();
    return next();
}

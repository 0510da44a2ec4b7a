// Preloaded (LD_PRELOAD) into a reader by the reader tests: its workers hold their answer (their
// first write on descriptor 3) until the file HELD_ANSWER_UNTIL names exists, as a worker whose
// decoder works long holds it, and make the file of that name with ".held" after it once they
// hold it. The server, which writes no answer, goes on.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t write(int fd, const void* data, size_t n) {
    static ssize_t (*next)(int, const void*, size_t);
    static int held;
    if (next == NULL) next = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    const char* until = getenv("HELD_ANSWER_UNTIL");
    if (fd == 3 && until != NULL && !held) {
        held = 1;
        char note[4096];
        snprintf(note, sizeof note, "%s.held", until);
        const int made = open(note, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (made >= 0) close(made);
        struct stat st;
        while (stat(until, &st) != 0) usleep(10000);
    }
    return next(fd, data, n);
}

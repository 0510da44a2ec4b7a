// A program that starts confined programs and then waits, for the test that kills it: a started
// program (and a fork server's worker) must end with it. Prints "ready" once both run.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "utils/confinedProcess.h"

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string probe = argv[1];
    tavex::ConfinedLimits limits{256, 600, 600};
    tavex::ConfinedProcess spawned(probe, {"sleep"}, {}, {}, limits, {}, 1 << 20);
    tavex::ConfinedServer server(probe, {"--serve"}, {}, {});
    auto worker = server.start({"sleep"}, {}, limits, 1 << 20);
    for (tavex::ConfinedProcess* p : {&spawned, worker.get()}) {
        p->next_frame();
        p->read_text(64);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

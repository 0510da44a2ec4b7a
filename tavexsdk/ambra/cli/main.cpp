// The `ambra` console tool: lists the middleware's nodes, reports on sensor-serving nodes, calls
// a service action and echoes a topic.
#include "ambra/cli/commands.h"
#include "tavexInterface/runtimeClasses.h"

int main(int argc, char** argv) {
    // Echoed payloads hold the kit's own enumerations and records (a sensor's data maps are keyed
    // by output type): the unpickler takes exactly the classes the kit's subscribers take.
    tavex::allow_runtime_classes();
    return ambra::cli::main(argc, argv);
}

// The `ambra` console tool: lists the middleware's nodes, reports on sensor-serving nodes, calls
// a service action and echoes a topic.
#include "ambra/cli/commands.h"

int main(int argc, char** argv) { return ambra::cli::main(argc, argv); }

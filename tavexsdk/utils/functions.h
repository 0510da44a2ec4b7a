// The general functions of the 3-D package: containers and locks shared between threads, number
// sources, exception reports, console and path helpers, instance wrappers, the grid interpolator
// and a table-to-image debugging aid.
//
// The functions live in one header per topic; this one includes them all.
#pragma once

#include "utils/functions_containers.h"
#include "utils/functions_exc.h"
#include "utils/functions_grid.h"
#include "utils/functions_helpers.h"
#include "utils/functions_wrappers.h"

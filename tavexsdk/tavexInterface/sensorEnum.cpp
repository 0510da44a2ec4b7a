#include "tavexInterface/sensorEnum.h"

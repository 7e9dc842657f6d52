#include "src/telemetry.h"

#include "src/bench.h"

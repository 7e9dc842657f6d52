#include "src/isolation.h"

#include "src/gpu_prefs.h"

#include "src/files.h"

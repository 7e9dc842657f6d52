#include "src/pdf.h"

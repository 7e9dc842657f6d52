#include "src/docx.h"

#include "gui/png.h"

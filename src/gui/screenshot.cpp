#include "gui/screenshot.h"

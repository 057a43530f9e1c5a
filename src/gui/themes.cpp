#include "gui/themes.h"

#include "gui/actions.h"

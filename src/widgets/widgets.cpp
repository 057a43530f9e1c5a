#include "widgets/widgets.h"

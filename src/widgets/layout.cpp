#include "widgets/layout.h"

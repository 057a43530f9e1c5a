#include "widgets/painters.h"

#include "render/smooth_box.h"

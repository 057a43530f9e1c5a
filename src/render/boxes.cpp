#include "render/boxes.h"

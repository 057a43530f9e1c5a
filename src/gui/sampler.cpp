#include "gui/sampler.h"

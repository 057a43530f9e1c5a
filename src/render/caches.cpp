#include "render/caches.h"

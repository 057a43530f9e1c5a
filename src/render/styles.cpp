#include "render/styles.h"

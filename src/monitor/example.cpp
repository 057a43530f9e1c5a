#include "monitor/example.h"

#include "monitor/scan.h"

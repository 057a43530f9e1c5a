#include "monitor/report.h"

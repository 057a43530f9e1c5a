#include "app/run_result.h"

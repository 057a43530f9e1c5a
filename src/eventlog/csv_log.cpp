#include "eventlog/csv_log.h"

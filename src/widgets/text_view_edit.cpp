#include "widgets/text_view_edit.h"

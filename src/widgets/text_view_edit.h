// Keys and pointer presses of the text view.
#pragma once

#include "widgets/widgets.h"

// True when the key was taken and the window must be redrawn. chars may be null.
bool text_view_key(TextView& view, unsigned long keysym, const char* chars);
// True when the view took the press (focus, cursor placed).
bool text_view_press(TextView& view, int x, int y, unsigned int button);
void text_view_scroll_to_cursor(TextView& view);  // keeps the cursor's line in sight

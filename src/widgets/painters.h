// Painters: each draws one widget completely into its window, then flushes.
#pragma once

#include "widgets/widgets.h"

void label_draw(const Label& label);
void button_draw(const Button& button);
void text_view_draw(const TextView& view);

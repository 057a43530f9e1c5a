/*
 * Defines the two process-wide GUI objects, whose pointers start null.
 */
#include "widgets/gui_context.h"

GuiContext gui_context;
MainWidgets main_widgets;

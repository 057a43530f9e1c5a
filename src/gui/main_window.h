// The graphical front-end: window, styles, widgets and the event loop.
#pragma once

// 0 after WM_DELETE_WINDOW, 1 when the display cannot be opened; exits 2 on a refused log.
int gui_main();

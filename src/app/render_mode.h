// The frame strategy of the window and its process-wide cell. No X here: the
// option parser writes the cell, the frame drawing reads it.
#pragma once

#include <optional>
#include <string_view>

// Frame strategy of the window (see render/frame.h); stored as an int.
enum class RenderMode : int { immediate = 0, dirty = 1, retained = 2 };

// The process-wide render-mode cell; first use reads TESSERA_RENDER_MODE (thread-safe).
RenderMode& current_render_mode();
// The mode a TESSERA_RENDER_MODE value names (exact keywords); nullptr or anything else: retained.
RenderMode render_mode_from_env_value(const char* value);
// The mode an exact keyword names ("prerender" is retained); none for any other word.
std::optional<RenderMode> render_mode_for_keyword(std::string_view word);

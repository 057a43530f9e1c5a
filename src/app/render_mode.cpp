/*
 * Looks mode words up in one table, both for callers and for the environment value that seeds the
 * process-wide mode.
 */
#include "app/render_mode.h"

#include <cstdlib>

namespace {

struct ModeKeyword {
  std::string_view word;
  RenderMode mode;
};
constexpr ModeKeyword mode_keywords[] = {
    {"immediate", RenderMode::immediate},
    {"dirty", RenderMode::dirty},
    {"retained", RenderMode::retained},
    {"prerender", RenderMode::retained},
};

}  // namespace

std::optional<RenderMode> render_mode_for_keyword(std::string_view word) {
  for (const ModeKeyword& k : mode_keywords) {
    if (k.word == word) return k.mode;
  }
  return std::nullopt;
}

RenderMode render_mode_from_env_value(const char* value) {
  if (value == nullptr) return RenderMode::retained;
  // Matching is case-sensitive, so "Dirty" finds no row and gives retained.
  return render_mode_for_keyword(value).value_or(RenderMode::retained);
}

RenderMode& current_render_mode() {
  // Initialised before the reference is returned, so a caller's assignment overrides the
  // environment.
  static RenderMode mode = render_mode_from_env_value(std::getenv("TESSERA_RENDER_MODE"));
  return mode;
}

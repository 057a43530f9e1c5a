// prioscope's declarations for the common-option parser, built from the
// tables of app/identity.h; main, the option tests and the fuzz target read them.
#pragma once

#include "app/identity.h"
#include "app/options.h"

// The name, version, app-options help lines, app options, metric names and valued app options main passes.
inline AppDeclarations app_declarations() {
  return {std::string(app_name), std::string(app_version), app_options_help_line(),
          app_option_forms(),    app_metric_name_list(),   app_valued_options()};
}

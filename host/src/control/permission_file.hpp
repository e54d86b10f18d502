// Saving application access changed on the control page into the configuration file. The file
// is edited as text, not rewritten from its parsed form: only the entries of the `[permissions]`
// table's three lists that the change needs are added or removed, and every other line,
// comment, key and blank stays as the user wrote it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/host_config.hpp"
#include "control/control_state.hpp"
#include "vantrel/core/result.hpp"

namespace vantrel_host::control {

struct AccessChange {
  std::string app;
  AppAccess access;
};

// The lists once each change is made: the application (by its exact name, in any case) leaves
// all three lists and joins the one of its access (allow_interact, allow_observe, block).
config::PermissionConfig apply_changes(config::PermissionConfig lists, const std::vector<AccessChange>& changes);

// The document with the changes made to its `[permissions]` lists. `current` holds the lists in
// force: those the document gives, and the defaults of those it leaves out (a list that must
// change and is not in the document is written out whole). Fails, changing nothing, when the
// table is written in another form (dotted keys, an inline table), a list holds something other
// than strings, or the result would not read back as `apply_changes` says; and when another
// entry would still decide an application's access first (it names the entry).
vantrel::Result<std::string> edit_permission_lists(std::string_view document, const config::PermissionConfig& current,
                                                   const std::vector<AccessChange>& changes);

// Where "save" writes: the configuration file that was read (the first candidate that exists),
// else the user's own file, else "vantrel-host.toml" in the working directory.
std::filesystem::path save_target(const std::vector<std::filesystem::path>& candidates);

// Reads `file` (missing: an empty document), edits it and replaces it, keeping its mode (a new
// file gets 0600 and its folder is made). A file that does not read as a valid configuration is
// left alone, with an error.
vantrel::Status save_permission_changes(const std::filesystem::path& file, const std::vector<AccessChange>& changes);

}  // namespace vantrel_host::control

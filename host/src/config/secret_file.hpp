// Secrets kept in files of their own (never on the command line, where every user of the machine
// can read them): the file must belong to this user and be readable by nobody else.
#pragma once

#include <filesystem>
#include <string>

#include "vantrel/core/result.hpp"

namespace vantrel_host::config {

// The first line of the file, without its line end. Fails when the file cannot be read, is not
// a regular file, grants any access to its group or to others, or holds an empty first line.
vantrel::Result<std::string> read_secret_file(const std::filesystem::path& path);

}  // namespace vantrel_host::config

/*
 * Reads a secret's first line from a file opened without following a symbolic link. The open
 * descriptor, not the path, is checked for type, mode and owner, so the file checked is the file
 * read. Any refusal or read error becomes an error naming the path and the reason.
 */
#include "config/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace vantrel_host::config {

vantrel::Result<std::string> read_secret_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return vantrel::Error(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
  struct stat status {};
  std::string text;
  std::string problem;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  } else if ((status.st_mode & 077) != 0) {
    problem = fmt::format("its mode is {:o}; only its owner may have access (chmod 600)", status.st_mode & 0777);
  } else if (status.st_uid != ::geteuid()) {
    problem = "it belongs to another user";
  } else {
    char buffer[4096];
    ssize_t n = 0;
    // Reading stops once the text holds a line feed, so at most one chunk past the first line is
    // read.
    while (text.find('\n') == std::string::npos && (n = ::read(fd, buffer, sizeof(buffer))) > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (n < 0) problem = std::strerror(errno);
  }
  ::close(fd);
  if (!problem.empty()) return vantrel::Error(fmt::format("Refusing the secret in {}: {}", path.string(), problem));
  // Everything after the first line feed is dropped, and so is a trailing carriage return:
  // "key\r\nrest" gives "key".
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return vantrel::Error(fmt::format("The secret in {} is empty", path.string()));
  return text;
}

}  // namespace vantrel_host::config

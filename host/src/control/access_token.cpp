/*
 * Makes and compares the control page's token, and keeps files on disk for this user alone.
 * private_runtime_dir chooses and vets the directory. write_private_file stores text there with
 * mode 0600 by writing a temporary file and renaming it over the target. Errors carry the path and
 * the system's message.
 */
#include "control/access_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace vantrel_host::control {
namespace {

using vantrel::Error;

Error system_error(std::string_view what, const std::filesystem::path& path, int error) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

}  // namespace

vantrel::Result<std::string> make_access_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("The system's random generator failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 32 bytes make 64
    // characters.
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 0xf]);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

bool same_token(std::string_view expected, std::string_view given) {
  // An empty expected token never matches, not even an empty given one; lengths are compared first
  // because CRYPTO_memcmp compares a fixed count of bytes.
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

vantrel::Result<std::filesystem::path> private_runtime_dir(EnvLookup env) {
  std::filesystem::path dir;
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    dir = std::filesystem::path(*runtime) / "vantrel";
  } else {
    auto tmp = env("TMPDIR");
    const std::filesystem::path base = tmp && !tmp->empty() && tmp->front() == '/' ? *tmp : "/tmp";
    dir = base / fmt::format("vantrel-{}", ::getuid());
  }
  // An existing directory passes here, where mkdir's mode has no effect, and is vetted below
  // instead.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return system_error("Cannot create", dir, errno);
  struct stat info {};
  // lstat rather than stat, so a symbolic link in the directory's place fails the S_ISDIR check.
  if (::lstat(dir.c_str(), &info) != 0) return system_error("Cannot inspect", dir, errno);
  if (!S_ISDIR(info.st_mode)) return Error(fmt::format("{} is not a directory", dir.string()));
  if (info.st_uid != ::getuid()) return Error(fmt::format("{} belongs to another user", dir.string()));
  if ((info.st_mode & 077) != 0) {
    return Error(fmt::format("{} may be entered by other users (mode {:o}); it must be 0700", dir.string(),
                             info.st_mode & 0777));
  }
  return dir;
}

vantrel::Status write_private_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::path partial = file;
  partial += fmt::format(".{}.part", ::getpid());
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return system_error("Cannot write", partial, errno);
  // fchmod also covers a leftover part file, which O_CREAT's mode does not touch.
  bool written = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried; a write of zero bytes counts as a failure, so the loop
    // cannot spin.
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  const int write_error = errno;
  ::close(fd);
  if (!written) {
    ::unlink(partial.c_str());
    return system_error("Cannot write", partial, write_error);
  }
  // rename replaces the target in one step: a reader sees either the old file or the whole new
  // one.
  if (::rename(partial.c_str(), file.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(partial.c_str());
    return system_error("Cannot write", file, rename_error);
  }
  return {};
}

}  // namespace vantrel_host::control

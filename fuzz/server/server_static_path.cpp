// Request targets mapped to files under a web root that holds files, a folder with an index,
// a link inside and links that escape: nothing outside the root is ever found.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "static_files.hpp"

namespace fs = std::filesystem;
using namespace vantrel_signaling;

namespace {

struct WebRoot {
  fs::path base;
  fs::path root;
  WebRoot() {
    char pattern[] = "/tmp/vantrel-fuzz-static-XXXXXX";
    base = fs::path(mkdtemp(pattern));
    root = base / "site";
    fs::create_directories(root / "sub");
    std::ofstream(base / "secret.txt") << "outside";
    std::ofstream(root / "index.html") << "index";
    std::ofstream(root / "app.js") << "js";
    std::ofstream(root / "sub" / "index.html") << "sub";
    fs::create_symlink(base / "secret.txt", root / "out.txt");
    fs::create_symlink(base, root / "up");
    fs::create_symlink(root / "app.js", root / "in.js");
    // The root is made canonical only after every link exists. The lookup's result is then
    // compared with it component by component, so both must be fully resolved paths.
    root = fs::canonical(root);
  }
  ~WebRoot() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// True when each component of root equals the component at the same place in file. Comparing whole
// components means a root of /a/site does not contain /a/site2/x, though that string starts with
// the root's text.
bool inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == file.end() || *r != *f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const WebRoot web;
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  // Longer targets are skipped without a lookup.
  if (target.size() > 4096) return 0;
  const StaticLookup lookup = find_static_file(web.root, target);
  if (lookup.outcome == StaticLookup::Outcome::Found) {
    // A Found result must name a regular file inside the canonical root. Any other result aborts
    // the run so the fuzzer records the input.
    if (!inside(web.root, lookup.file) || !fs::is_regular_file(lookup.file)) __builtin_trap();
    (void)content_type_for(lookup.file);
  }
  return 0;
}
